// --verify: every byte of every listed tensor, whatever its dtype.
#include "inspect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

// Reads in pieces of one fixed buffer, so memory stays bounded whatever the
// tensor sizes, through the reader's chunked read; the first failure ends
// the process with its message.
inspect_verified inspect_verify(const std::vector<inspect_row> &rows) {
    constexpr std::int64_t piece = 8 << 20;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[piece]);
    const bool tty = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::int64_t total = 0, done = 0;
    for (const inspect_row &r : rows) total += r.entry->nbytes;
    auto progress = [&](std::size_t tensors_done, bool force) {
        const auto now = std::chrono::steady_clock::now();
        if (!tty || (!force && now - last < std::chrono::milliseconds(100))) return;
        last = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
        std::fprintf(stderr, "\r\033[Kverify: %s of %s, %s/s, %zu/%zu tensors",
                     out_human_size(done).c_str(), out_human_size(total).c_str(),
                     out_human_size(static_cast<std::int64_t>(rate)).c_str(), tensors_done,
                     rows.size());
    };
    for (std::size_t i = 0; i < rows.size(); i++) {
        const st_header_entry &e = *rows[i].entry;
        for (std::int64_t off = 0; off < e.nbytes; off += piece) {
            const std::int64_t n = std::min(piece, e.nbytes - off);
            st_pread_full(rows[i].shard->fd, buf.get(), n, e.offset + off, "pread raw");
            done += n;
            progress(i, false);
        }
    }
    progress(rows.size(), true);
    if (tty) std::fputs("\r\033[K", stderr);
    inspect_verified v;
    v.done = true;
    v.tensors = static_cast<int>(rows.size());
    v.bytes = done;
    v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return v;
}
