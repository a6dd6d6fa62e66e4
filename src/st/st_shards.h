// The shard files of a model directory: every entry whose name ends in
// ".safetensors" after its last dot. Listed here once for st_open_dir, the
// checker and st_inspect, so that all three take the same files and see
// every failure of the listing. Internal to the reader.
#pragma once

#include <dirent.h>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
namespace st_internal {

// Whether a directory entry of this name is a shard file.
bool st_is_shard_name(const char *name);

// A directory read for its shard files in the order readdir gives them,
// without allocating (st_open_dir collects them into a static table). A
// failure is kept as its errno: opendir's, or readdir's, which ends the
// listing there.
class st_shard_dir {
public:
    explicit st_shard_dir(const char *dir);
    ~st_shard_dir();
    st_shard_dir(const st_shard_dir &) = delete;
    st_shard_dir &operator=(const st_shard_dir &) = delete;

    // The next shard file's name, valid until the next call; null at the end
    // of the directory and on a failure (error() tells them apart).
    const char *next();
    // 0, or the errno of the failed opendir or readdir.
    int error() const { return error_; }

private:
    DIR *dir_;
    int error_ = 0;
};

// The names of dir's shard files in strcmp order, which is the order of the
// paths "dir/name" st_open_dir loads. Returns 0, or the errno of the failed
// opendir or readdir, and then leaves names empty.
int st_list_shards(const char *dir, std::vector<std::string> &names);

} // namespace st_internal
#pragma GCC visibility pop
