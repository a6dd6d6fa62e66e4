// st_check: a model directory or one shard file, shard by shard, then the
// checks that span the model.
#include "st/check/st_check_internal.h"
#include "st/st_fatal.h"
#include "st/st_shards.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

using namespace st_internal;

namespace st_internal {

namespace {

// The shard files of a directory as st_open_dir takes them.
std::vector<std::string> shard_names(const char *dir) {
    std::vector<std::string> names;
    if (const int err = st_list_shards(dir, names)) {
        errno = err;
        st_fatal_errno(dir);
    }
    return names;
}

// One shard through its own descriptor, closed before the next shard is
// opened, so that a model of many shards needs one descriptor at a time.
void check_file(st_checker &c, const std::string &path, const std::string &file,
                st_header_view &view) {
    // O_NONBLOCK: a FIFO named like a shard must not block the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        c.report.shards++;
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     std::string("cannot be opened: ") + std::strerror(errno));
        return;
    }
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } const close_it{fd};
    st_check_fd(c, path, file, fd, view);
}

} // namespace

void st_check_shard_alone(st_check_report &report, const std::string &path, int fd,
                          st_header_view &view) {
    st_checker c{report, st_check_options{0, 0}};
    c.first_only = true;
    const std::size_t slash = path.rfind('/');
    st_check_fd(c, path, slash == std::string::npos ? path : path.substr(slash + 1), fd, view);
    if (!c.done()) st_check_repeats(c);
}

namespace {

void check_target(st_checker &c, const char *path) {
    struct stat sb;
    if (stat(path, &sb) != 0) st_fatal_errno(path);
    const std::string target = path;
    st_header_view view; // one for every header: its storage is reused
    if (!S_ISDIR(sb.st_mode)) {
        const std::size_t slash = target.rfind('/');
        check_file(c, target, slash == std::string::npos ? target : target.substr(slash + 1), view);
        st_check_flush_caps(c);
        st_check_repeats(c);
        return;
    }
    const std::vector<std::string> names = shard_names(path);
    // The reader's limits on what it collects (its messages name them).
    if (names.size() > static_cast<std::size_t>(ST_MAX_SHARDS))
        st_check_add(c, ST_CK_FILE, target, nullptr,
                     std::to_string(names.size()) + " shard files: st_open_dir takes at most " +
                         std::to_string(ST_MAX_SHARDS) + " (ST_MAX_SHARDS)");
    for (const std::string &name : names) {
        const std::string shard = target + "/" + name;
        if (shard.size() >= static_cast<std::size_t>(ST_PATH_MAX))
            st_check_add(c, ST_CK_FILE, shard, nullptr,
                         "path of " + std::to_string(shard.size()) +
                             " bytes: st_open_dir takes at most " + std::to_string(ST_PATH_MAX - 1) +
                             " (ST_PATH_MAX)");
        check_file(c, shard, name, view);
        st_check_flush_caps(c);
    }
    st_check_dir(c, target, names.size());
}

} // namespace

void st_check_repeats(st_checker &c) {
    // A lookup returns the lowest table position, the first copy in shard
    // order and then in document order; the format's reference reader keeps
    // the last copy within a file.
    struct copies {
        std::size_t shard, first, last; // the first copy; the last one in that shard
    };
    std::unordered_map<std::string_view, copies> seen;
    for (std::size_t s = 0; s < c.shards.size(); s++) {
        const auto &entries = c.shards[s].entries;
        for (std::size_t i = 0; i < entries.size(); i++) {
            const auto [it, fresh] = seen.try_emplace(*entries[i].name, copies{s, i, i});
            if (!fresh && it->second.shard == s) it->second.last = i;
        }
    }
    for (std::size_t s = 0; s < c.shards.size(); s++) {
        const st_check_shard_rec &shard = c.shards[s];
        for (std::size_t i = 0; i < shard.entries.size(); i++) {
            const st_check_name_ref &name = shard.entries[i].name;
            const copies &first = seen.find(*name)->second;
            if (first.shard == s && first.first == i) continue;
            std::string text = "name repeated: a lookup returns the first copy, entry " +
                               std::to_string(first.first + 1) + " of " +
                               c.shards[first.shard].file;
            if (first.shard == s)
                text += "; other readers take the last copy in a file, entry " +
                        std::to_string(first.last + 1);
            st_check_add(c, ST_CK_REPEAT, shard.path, name, std::move(text));
        }
    }
    st_check_flush_caps(c);
}

void st_check_dir(st_checker &c, const std::string &dir, std::size_t n_shards) {
    // st_open_dir opens such a directory as a model of no tensors; as a
    // model to load, it lacks every weight.
    if (n_shards == 0) st_check_add(c, ST_CK_FILE, dir, nullptr, "no .safetensors files");
    st_check_repeats(c);
    st_check_index(c, dir);
    st_check_flush_caps(c);
}

st_check_report st_check_run(const char *path, const st_check_options &opts) {
    st_check_report report;
    st_checker c{report, opts};
    check_target(c, path);
    return report;
}

} // namespace st_internal

st_check_report st_check(const char *path, const st_check_options &opts) {
    try {
        return st_check_run(path, opts);
    } catch (const st_check_out_of_memory &e) {
        st_fatal("%s: out of memory while checking the model\n", e.path.c_str());
    } catch (const std::bad_alloc &) {
        st_fatal("%s: out of memory while checking the model\n", path);
    }
}
