// Listing a model directory's shard files.
#include "st/st_shards.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace st_internal {

bool st_is_shard_name(const char *name) {
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr && std::strcmp(dot, ".safetensors") == 0;
}

st_shard_dir::st_shard_dir(const char *dir) : dir_(opendir(dir)) {
    if (dir_ == nullptr) error_ = errno;
}

st_shard_dir::~st_shard_dir() {
    if (dir_ != nullptr) closedir(dir_);
}

const char *st_shard_dir::next() {
    if (dir_ == nullptr || error_ != 0) return nullptr;
    for (;;) {
        // readdir leaves errno alone at the end of the directory: only a
        // cleared errno tells its failure from the end.
        errno = 0;
        const dirent *ent = readdir(dir_);
        if (ent == nullptr) {
            error_ = errno;
            return nullptr;
        }
        if (st_is_shard_name(ent->d_name)) return ent->d_name;
    }
}

int st_list_shards(const char *dir, std::vector<std::string> &names) {
    names.clear();
    st_shard_dir d(dir);
    while (const char *name = d.next())
        names.emplace_back(name);
    if (d.error() != 0) {
        names.clear();
        return d.error();
    }
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    return 0;
}

} // namespace st_internal
