// st_inspect's run: arguments, then the listing, the check or both with
// --verify; every failure of its own is one line and status 1.
#include "inspect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#ifndef ST_VERSION
#define ST_VERSION "unknown"
#endif

namespace {

int run(int argc, char **argv) {
    const inspect_options o = inspect_parse_args(argc, argv);
    if (o.help || o.version) {
        out_put(o.help ? std::string(inspect_usage) : "st_inspect " ST_VERSION "\n");
        out_finish();
        return 0;
    }
    // The checker goes on past every problem to report them all, holding one
    // shard open at a time.
    if (o.check) return inspect_check(o);
    // The listing takes only what the reader takes, and fails as it would.
    inspect_model m;
    inspect_load(m, o.target, true);
    const std::vector<inspect_row> rows = inspect_rows(m, o);
    inspect_verified v;
    // A listing says whether the index describes the shards that are there;
    // --verify fails when it does not (a deleted shard reads as a sound model).
    const std::size_t index_problems = inspect_index_problems(m);
    if (o.json) {
        if (o.verify) v = inspect_verify(rows, o);
        inspect_print_json(m, rows, v, index_problems);
    } else {
        inspect_print_table(m, rows, o, index_problems);
        if (o.verify) {
            // The table is out before the long read starts.
            out_flush();
            v = inspect_verify(rows, o);
            out_put(out_fmt("verified: %d tensors, %lld bytes (%s) in %.2f s\n", v.tensors,
                            static_cast<long long>(v.bytes), out_human_size(v.bytes).c_str(),
                            v.seconds));
        }
    }
    out_finish();
    if (o.verify && index_problems > 0)
        throw inspect_failure{
            m.target + out_fmt(": every byte read, but model.safetensors.index.json "
                               "disagrees with the shards in %zu place%s (see --check)",
                               index_problems, index_problems == 1 ? "" : "s")};
    return 0;
}

void write_stderr(const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace

int st_inspect_main(int argc, char **argv) {
    static const char oom[] = "st_inspect: out of memory\n";
    try {
        return run(argc, argv);
    } catch (const inspect_failure &f) {
        try {
            const std::string line = out_printable("st_inspect: " + f.line) + "\n";
            write_stderr(line.data(), line.size());
        } catch (const std::bad_alloc &) {
            write_stderr(oom, sizeof oom - 1);
        }
    } catch (const std::bad_alloc &) {
        write_stderr(oom, sizeof oom - 1);
    }
    return 1;
}
