#include "st/st_fd_limit.h"
#include "st/st_fatal.h"

#include <dirent.h>
#include <fcntl.h>

namespace st_internal {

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

void st_reserve_fds(const char *what, std::size_t n_shards) {
    if (n_shards == 0) return;
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) st_fatal_errno("getrlimit RLIMIT_NOFILE");
    if (r.rlim_cur == RLIM_INFINITY) return;
    const unsigned long long open_now = st_open_fd_count(r.rlim_cur);
    // open_now counts int-numbered descriptors (below 2^31), and a count of
    // shards above 2^40 is no directory listing: the sums below cannot wrap.
    const unsigned long long shards = n_shards < (1ULL << 40) ? n_shards : (1ULL << 40);
    const unsigned long long need = open_now + 2 * shards;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need)
        st_fatal("%s: %llu shards need %llu file descriptors (2 per shard + %llu already open), "
                 "more than the hard limit RLIMIT_NOFILE of %llu \u2014 raise it (e.g. ulimit -n "
                 "%llu)\n",
                 what, shards, need, open_now, static_cast<unsigned long long>(r.rlim_max), need);
    // What the caller had free stays free once the shards are open: the
    // soft limit grows by their descriptors (and reaches what they need
    // beside what is open, should it lie below that).
    unsigned long long want = static_cast<unsigned long long>(r.rlim_cur) + 2 * shards;
    if (want < need) want = need;
    if (r.rlim_max != RLIM_INFINITY && want > r.rlim_max) want = r.rlim_max;
    if (want <= r.rlim_cur) return;
    r.rlim_cur = static_cast<rlim_t>(want);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) st_fatal_errno("setrlimit RLIMIT_NOFILE");
}

} // namespace st_internal
