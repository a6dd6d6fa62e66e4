#include "st/st_fd_limit.h"
#include "st/st_fatal.h"

#include <dirent.h>
#include <fcntl.h>
#include <mutex>

namespace st_internal {

namespace {

// Counting what is in use and raising the limit are one step: two threads
// making room at once (an open and a direct load of another model) must not
// both count before either raises, nor lower what the other set.
std::mutex st_fd_limit_mu;

// A count of shards above 2^40 is no directory listing, and open_now counts
// int-numbered descriptors (below 2^31): with this cap, no sum below wraps.
unsigned long long st_fd_capped(std::size_t n) {
    return n < (1ULL << 40) ? n : (1ULL << 40);
}

} // namespace

unsigned long long st_open_fd_count(rlim_t soft) {
    if (DIR *d = opendir("/proc/self/fd")) {
        unsigned long long n = 0;
        while (const dirent *ent = readdir(d))
            if (ent->d_name[0] != '.') n++;
        closedir(d);
        return n - 1; // n >= 1: the listing's own descriptor is among them
    }
    unsigned long long n = 0;
    for (rlim_t fd = 0; fd < soft && fd < (rlim_t{1} << 20); fd++)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) n++;
    return n;
}

rlim_t st_fd_soft_limit_for(const rlimit &r, unsigned long long open_now,
                            unsigned long long more) {
    if (r.rlim_cur == RLIM_INFINITY) return r.rlim_cur;
    // Raised by all it takes, also when the descriptors free now would hold
    // it: the caller keeps the headroom it had. More descriptors may be in
    // use than the soft limit (it can be lowered below them): then none was
    // free, and the count in use is where the need starts. Both terms are
    // below 2^42 (a soft limit other than infinity is at most fs.nr_open,
    // below 2^31; more is capped by st_fd_capped), so the sum cannot wrap.
    const unsigned long long base = r.rlim_cur > open_now ? r.rlim_cur : open_now;
    unsigned long long want = base + more;
    if (r.rlim_max != RLIM_INFINITY && want > r.rlim_max) want = r.rlim_max;
    return want > r.rlim_cur ? static_cast<rlim_t>(want) : r.rlim_cur;
}

unsigned long long st_reserve_fds(const char *what, std::size_t n_shards, int per_shard,
                                  bool index_file) {
    if (n_shards == 0) return 0;
    const std::lock_guard<std::mutex> lock(st_fd_limit_mu);
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) st_fatal_errno("getrlimit RLIMIT_NOFILE");
    if (r.rlim_cur == RLIM_INFINITY) return 0;
    const unsigned long long open_now = st_open_fd_count(r.rlim_cur);
    const unsigned long long shards = st_fd_capped(n_shards);
    const unsigned long long more = static_cast<unsigned long long>(per_shard) * shards + index_file;
    const unsigned long long need = open_now + more;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need)
        st_fatal("%s: %llu shards need %llu file descriptors (%d per shard%s + %llu already "
                 "open), more than the hard limit RLIMIT_NOFILE of %llu \u2014 raise it (e.g. "
                 "ulimit -n %llu)\n",
                 what, shards, need, per_shard, index_file ? " + 1 for the index" : "", open_now,
                 static_cast<unsigned long long>(r.rlim_max), need);
    const rlim_t want = st_fd_soft_limit_for(r, open_now, more);
    if (want <= r.rlim_cur) return 0;
    const rlim_t before = r.rlim_cur;
    r.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) st_fatal_errno("setrlimit RLIMIT_NOFILE");
    return want - before;
}

unsigned long long st_make_room_for_fds(std::size_t n) {
    if (n == 0) return 0;
    const std::lock_guard<std::mutex> lock(st_fd_limit_mu);
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
    const rlim_t want = st_fd_soft_limit_for(r, st_open_fd_count(r.rlim_cur), st_fd_capped(n));
    if (want <= r.rlim_cur) return 0;
    const rlim_t before = r.rlim_cur;
    r.rlim_cur = want;
    // Refused: the opens that find no room read without, and nothing was taken.
    return setrlimit(RLIMIT_NOFILE, &r) == 0 ? want - before : 0;
}

void st_give_back_fds(unsigned long long n) {
    if (n == 0) return;
    const std::lock_guard<std::mutex> lock(st_fd_limit_mu);
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return;
    // A caller that lowered the limit below what the open added in the
    // meantime has set it itself: left alone.
    if (r.rlim_cur < n) return;
    r.rlim_cur -= n;
    (void)setrlimit(RLIMIT_NOFILE, &r); // lowering the soft limit is always allowed
}

} // namespace st_internal
