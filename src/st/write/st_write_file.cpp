// The writer's file: written where no reader can see it, synced, then put in
// place under its name in one step, so that the name never holds a partial
// file and a file it replaces stays whole until the new one is durable.
#include "st_reader/st_write.h"

#include "st/st_fatal.h"
#include "st/write/st_write_internal.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace st_internal;

namespace st_internal {

namespace {

// Longest part of the target's name a temporary name repeats, so that the
// temporary name fits a directory entry (255 bytes) whatever the target's.
constexpr std::size_t ST_WRITE_TMP_BASE = 200;
// Tries at a fresh temporary name before giving up: names are random, so
// more than one collision means something else is wrong.
constexpr int ST_WRITE_TMP_TRIES = 100;
// Symbolic links followed from the given name to the file written, as many
// as the kernel follows in one path (its MAXSYMLINKS): a longer chain, a
// loop most likely, fails as open would, with ELOOP.
constexpr int ST_WRITE_MAX_LINKS = 40;

// The file that a write to path replaces or creates: path itself, or, when
// path is a symbolic link, the end of its chain of links, so that the
// file is written through the link as open(path, O_WRONLY | O_CREAT) writes
// and the link stays (a model directory of links into a shared store keeps
// them). A relative link is resolved against the directory of the link
// that holds it; a dangling one names the file to create. Only the last
// component is examined: links among the directories are followed by the
// open of the directory. Returns 0, or the errno that ends the write
// (EISDIR for a directory, which no file can replace).
int st_write_resolve(const std::string &path, std::string &out) {
    out = path;
    for (int hops = 0;; hops++) {
        struct stat sb;
        if (lstat(out.c_str(), &sb) != 0) return errno == ENOENT ? 0 : errno;
        // A directory cannot be replaced by a file: the rename would say so
        // only once the whole file was written and synced.
        if (S_ISDIR(sb.st_mode)) return EISDIR;
        if (!S_ISLNK(sb.st_mode)) return 0;
        if (hops == ST_WRITE_MAX_LINKS) return ELOOP;
        // A link's text is at most PATH_MAX bytes (the kernel's bound on
        // symlink); one byte more tells a text that was cut.
        char text[PATH_MAX + 1];
        const ssize_t n = readlink(out.c_str(), text, sizeof text);
        if (n < 0) return errno;
        if (n == 0 || static_cast<std::size_t>(n) >= sizeof text) return ENAMETOOLONG;
        const std::string link(text, static_cast<std::size_t>(n));
        if (link[0] == '/') {
            out = link;
        } else {
            const std::size_t slash = out.rfind('/');
            out = slash == std::string::npos ? link : out.substr(0, slash + 1) + link;
        }
    }
}

// The target of one st_save_file: its directory, and the new file while it
// is written. Every way out of a failure removes what the write made: the
// unnamed file vanishes when its descriptor closes, a temporary name is
// unlinked (before the fatal line, since a build that ends the process
// runs no destructor).
class st_write_target {
  public:
    explicit st_write_target(const char *path) : path_(path) {
        std::string file;
        if (const int e = st_write_resolve(path_, file); e != 0) fail(e);
        const std::size_t slash = file.rfind('/');
        std::string dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
        base_ = slash == std::string::npos ? file : file.substr(slash + 1);
        dfd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd_ < 0) fail(errno);
        if (base_.empty() || base_ == "." || base_ == "..") fail(EISDIR);
        // A name longer than the directory's file system takes would fail
        // only at the link, after the whole file was written and synced:
        // refused before the first byte instead.
        const long name_max = fpathconf(dfd_, _PC_NAME_MAX);
        if (name_max > 0 && base_.size() > static_cast<std::size_t>(name_max)) fail(ENAMETOOLONG);
        fd_ = openat(dfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        // Kernels and file systems without O_TMPFILE say so in several ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            fail(errno);
        for (int i = 0; i < ST_WRITE_TMP_TRIES && fd_ < 0; i++) {
            tmp_ = fresh_name();
            fd_ = openat(dfd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                const int e = errno;
                tmp_.clear();
                if (e != EEXIST) fail(e);
            }
        }
        if (fd_ < 0) fail(EEXIST);
    }

    ~st_write_target() { abandon(); }
    st_write_target(const st_write_target &) = delete;
    st_write_target &operator=(const st_write_target &) = delete;

    int fd() const { return fd_; }

    // Reserves the file's blocks, so that a full disk shows before any byte
    // is written and direct writes from several threads land in blocks
    // already allocated; a file system that cannot reserve is written as is.
    void reserve(std::uint64_t size) {
        if (size == 0) return;
        if (fallocate(fd_, 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS && errno != EINVAL)
            fail(errno);
    }

    // Syncs the file, puts it under the target's name and syncs the directory.
    void commit() {
        if (fsync(fd_) != 0) fail(errno);
        if (tmp_.empty()) {
            // An unnamed file gets its name straight when there is no file to
            // replace, else a temporary one that is renamed over the old file.
            if (link_unnamed(base_) != 0) {
                if (errno != EEXIST) fail(errno);
                for (int i = 0; i < ST_WRITE_TMP_TRIES && tmp_.empty(); i++) {
                    const std::string name = fresh_name();
                    if (link_unnamed(name) == 0)
                        tmp_ = name;
                    else if (errno != EEXIST)
                        fail(errno);
                }
                if (tmp_.empty()) fail(EEXIST);
            }
        }
        if (!tmp_.empty()) {
            if (renameat(dfd_, tmp_.c_str(), dfd_, base_.c_str()) != 0) fail(errno);
            tmp_.clear();
        }
        const int closed = close(fd_);
        fd_ = -1;
        if (closed != 0 && errno != EINTR)
            st_fatal("st_write: %s: the file is in place, but closing it failed: %s\n",
                     path_.c_str(), std::strerror(errno));
        if (fsync(dfd_) != 0) {
            const int e = errno;
            close(dfd_);
            dfd_ = -1;
            st_fatal("st_write: %s: the file is in place, but syncing its directory failed: %s\n",
                     path_.c_str(), std::strerror(e));
        }
        close(dfd_);
        dfd_ = -1;
    }

    // Removes what the write made, then ends with the error's line.
    [[noreturn]] void fail(int err) {
        abandon();
        st_fatal("st_write: %s: %s\n", path_.c_str(), std::strerror(err));
    }

  private:
    void abandon() noexcept {
        if (!tmp_.empty()) unlinkat(dfd_, tmp_.c_str(), 0);
        tmp_.clear();
        if (fd_ >= 0) close(fd_);
        if (dfd_ >= 0) close(dfd_);
        fd_ = dfd_ = -1;
    }

    // Links the unnamed file under name in the directory: through its
    // /proc/self/fd entry, which needs no privilege, else (no /proc) with
    // AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH.
    int link_unnamed(const std::string &name) const {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        if (linkat(AT_FDCWD, proc, dfd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != ENOENT) return -1;
        return linkat(fd_, "", dfd_, name.c_str(), AT_EMPTY_PATH);
    }

    // ".BASE.XXXXXXXX.tmp": hidden, beside the target, and random enough
    // that writers of one name in several processes do not meet.
    std::string fresh_name() {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^
                          (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(getpid()) << 40) ^ (++counter_ * 0x9e3779b97f4a7c15);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccd;
        x ^= x >> 33;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(x & 0xffffffffu));
        return "." + base_.substr(0, ST_WRITE_TMP_BASE) + "." + suffix + ".tmp";
    }

    std::string path_, base_;
    std::string tmp_; // the temporary name while one exists
    int dfd_ = -1, fd_ = -1;
    std::uint64_t counter_ = 0;
};

} // namespace

} // namespace st_internal

void st_save_file(const char *path, std::span<const st_write_tensor> tensors,
                  const st_write_metadata *metadata, const st_write_opts &opts) {
    if (path == nullptr || *path == '\0') st_fatal("st_write: no file name given\n");
    if (opts.threads < 0 || opts.threads > ST_WRITE_MAX_THREADS)
        st_fatal("st_write: threads must be between 0 and %d, not %d\n", ST_WRITE_MAX_THREADS,
                 opts.threads);
    const st_write_layout layout = st_write_plan(tensors, metadata);
    st_write_target target(path);
    // Only for direct writes: through the page cache, writing into reserved
    // (unwritten) blocks measured at a third of the speed of letting the file
    // system allocate at writeback, and a full disk shows in the writes.
    if (opts.direct) target.reserve(layout.file_size());
    const int e = st_write_data(target.fd(), layout, tensors, opts);
    if (e != 0) target.fail(e);
    target.commit();
}
