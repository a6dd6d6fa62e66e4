// --verify: every byte of every listed tensor, whatever its dtype, read by
// the reader's pool of threads (-j N), through O_DIRECT with --direct.
#include "inspect.h"
#include "st/st_fatal.h"
#include "st_reader/st_load.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace {

// The O_DIRECT descriptors of the shards --direct reads, closed at the end;
// a file system that refuses O_DIRECT (EINVAL, EOPNOTSUPP) leaves -1, and
// the loader reads that shard through its ordinary descriptor. Any other
// failure (no descriptor left, above all) is one: reading through the
// cache instead would hide it. A refusal is said once on standard error,
// since the user asked for direct reads.
struct direct_fds {
    std::map<const inspect_shard *, int> fd;
    bool warned = false;
    int of(const inspect_shard *s) {
        const auto [it, fresh] = fd.try_emplace(s, -1);
        if (!fresh) return it->second;
        it->second = open(s->path.c_str(), O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC);
        if (it->second < 0 && errno != EINVAL && errno != EOPNOTSUPP)
            throw inspect_failure{s->path + ": open with O_DIRECT: " + std::strerror(errno)};
        if (it->second < 0 && !warned) {
            warned = true;
            err_line(
                out_printable("st_inspect: --direct: " + s->path + ": " + std::strerror(errno) +
                              "; shards that refuse O_DIRECT are read through the page cache"));
        }
        return it->second;
    }
    ~direct_fds() {
        for (const auto &[s, d] : fd)
            if (d >= 0) close(d);
    }
};

} // namespace

// Each thread reads into a scratch buffer of its own, so memory stays
// bounded whatever the tensor sizes; the first failure in table order ends
// the process with the reader's message.
inspect_verified inspect_scan(const std::vector<inspect_row> &rows, const inspect_options &o,
                              const char *label, const inspect_scanner &scan) {
    direct_fds direct;
    std::vector<st_file_range> ranges;
    ranges.reserve(rows.size());
    for (const inspect_row &r : rows)
        ranges.push_back(
            {r.shard->fd, o.direct ? direct.of(r.shard) : -1, r.entry->offset, r.entry->nbytes});

    const bool tty = err_is_terminal();
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::int64_t bytes = 0;
    st_load_opts opts;
    opts.threads = o.threads;
    opts.direct = o.direct;
    opts.progress = [&](std::int64_t done, std::int64_t total) {
        bytes = done;
        const auto now = std::chrono::steady_clock::now();
        if (!tty || (done != total && now - last < std::chrono::milliseconds(100))) return;
        last = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        // The rate in the same binary units as the sizes beside it.
        const auto rate =
            static_cast<std::int64_t>(secs > 0 ? static_cast<double>(done) / secs : 0);
        err_put("\r\033[K" + std::string(label) + ": " + out_human_size(done) + " of " +
                out_human_size(total) + ", " + out_human_size(rate) + "/s");
    };
    try {
        scan(ranges, opts);
    } catch (const st_read_error &e) {
        // The reader's line names no file: the shard and the tensor go in
        // front of it, as the reader's header findings name theirs.
        const inspect_row &r = rows[static_cast<std::size_t>(e.item)];
        st_internal::st_fatal("%s: tensor '%s' %s\n", r.shard->path.c_str(),
                 st_internal::st_nul_visible(r.entry->name_view()).c_str(),
                 inspect_read_line(e.what(), r.shard->path).c_str());
    }
    if (tty) err_put("\r\033[K");
    inspect_verified v;
    v.done = true;
    v.tensors = static_cast<int>(rows.size());
    v.bytes = bytes;
    v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return v;
}

inspect_verified inspect_verify(const std::vector<inspect_row> &rows, const inspect_options &o) {
    return inspect_scan(rows, o, "verify",
                        [](std::span<const st_file_range> ranges, const st_load_opts &opts) {
                            st_load_scan_ranges(ranges, opts);
                        });
}
