// st_inspect's run: arguments, then the listing, the check or both with
// --verify; every failure of its own is one line and status 1.
#include "inspect.h"
#include "st/st_fatal.h"

#include <cstdio>
#include <new>
#include <unistd.h>

#ifndef ST_VERSION
#define ST_VERSION "unknown"
#endif

namespace {

std::string verified_line(const inspect_verified &v) {
    return "verified: " + out_count(v.tensors, "tensor") + ", " + out_count(v.bytes, "byte") +
           " (" + out_human_size(v.bytes) + out_fmt(") in %.2f s\n", v.seconds);
}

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
    inspect_load(m, o.target, true, o.direct);
    const std::vector<inspect_row> rows = inspect_rows(m, o);
    inspect_verified v;
    // A listing says whether the index describes the shards that are there;
    // --verify fails when it does not (a deleted shard reads as a sound model).
    const std::size_t index_problems = inspect_index_problems(m);
    if (o.stats) {
        // The figures are in the table's cells, so the read comes first;
        // it reads every byte, which is what --verify asks as well.
        const inspect_stats st = inspect_stats_scan(rows, o);
        if (o.json) {
            inspect_print_json(m, rows, o.verify ? st.read : v, index_problems, &st);
        } else {
            const inspect_columns columns = inspect_stats_columns(st);
            inspect_print_table(m, rows, o, index_problems, &columns);
            out_put(inspect_stats_summary(st));
            if (o.verify) out_put(verified_line(st.read));
        }
    } else if (o.json) {
        if (o.verify) v = inspect_verify(rows, o);
        inspect_print_json(m, rows, v, index_problems);
    } else {
        inspect_print_table(m, rows, o, index_problems);
        if (o.verify) {
            // The table is out before the long read starts.
            out_flush();
            v = inspect_verify(rows, o);
            out_put(verified_line(v));
        }
    }
    out_finish();
    // Bytes that read back are not yet a sound model: a deleted shard, or two
    // tensors sharing bytes, where writing one changes the other.
    std::size_t overlapping = 0;
    for (const inspect_row &r : rows) overlapping += r.overlaps;
    if (o.verify && (index_problems > 0 || overlapping > 0)) {
        std::string why;
        if (index_problems > 0)
            why = out_fmt("model.safetensors.index.json disagrees with the shards in %zu place%s",
                          index_problems, index_problems == 1 ? "" : "s");
        if (overlapping > 0)
            why += (why.empty() ? "" : ", and ") +
                   out_fmt("%zu tensor%s overlap%s another tensor's bytes", overlapping,
                           overlapping == 1 ? "" : "s", overlapping == 1 ? "s" : "");
        throw inspect_failure{m.target + ": every byte read, but " + why + " (see --check)"};
    }
    return 0;
}

} // namespace

int st_inspect_run(int argc, char **argv, std::FILE *out, int err_fd) {
    static const char oom[] = "st_inspect: out of memory";
    // The reader's failures reach the tool as st_error, whatever the build
    // of the library it runs with: the tool then puts the file (and the
    // tensor) in front of the reader's read lines, which name neither, and
    // says every other failure itself in the one line the reader would.
    st_internal::st_fatal_set_throws(true);
    out_use(out, err_fd);
    try {
        return run(argc, argv);
    } catch (const inspect_failure &f) {
        try {
            err_line(out_printable("st_inspect: " + f.line));
        } catch (const std::bad_alloc &) {
            err_line(oom);
        }
    } catch (const inspect_out_of_memory &e) {
        err_line(e.line);
    } catch (const st_error &e) {
        // The reader's own line, its names already escaped as it escapes them.
        err_line(e.what());
    } catch (const std::bad_alloc &) {
        err_line(oom);
    }
    return 1;
}

int st_inspect_main(int argc, char **argv) {
    return st_inspect_run(argc, argv, stdout, STDERR_FILENO);
}
