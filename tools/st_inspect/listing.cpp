// The listing as a table for people.
#include "inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>

namespace {

void print_metadata(const inspect_model &m) {
    for (const auto &s : m.shards) {
        const st_header_view &v = s->view;
        if (v.n_metadata == 0) continue;
        out_put(out_printable(s->file) + " __metadata__:\n");
        if (v.metadata_kind != nullptr)
            out_put(std::string("  (not an object: ") + v.metadata_kind + ")\n");
        for (const st_header_meta &md : v.metadata)
            out_put("  " + out_printable(md.key) + ": " +
                    (md.value != nullptr ? out_printable(md.value)
                                         : std::string("(not a string: ") + md.kind + ")") +
                    "\n");
        out_put("\n");
    }
}

} // namespace

void inspect_print_table(const inspect_model &m, const std::vector<inspect_row> &rows,
                         const inspect_options &o, std::size_t index_problems,
                         const inspect_columns *extra) {
    print_metadata(m);
    // The listing's own columns, the extra ones after OFFSET, the marks last.
    const std::size_t n_extra = extra != nullptr ? extra->header.size() : 0;
    const std::size_t N = 7 + n_extra;
    std::vector<std::vector<std::string>> cells;
    cells.reserve(rows.size() + 1);
    cells.push_back({"NAME", "DTYPE", "SHAPE", "BYTES", "SHARD", "OFFSET"});
    if (extra != nullptr) cells.back().insert(cells.back().end(), extra->header.begin(), extra->header.end());
    cells.back().push_back("");
    for (std::size_t i = 0; i < rows.size(); i++) {
        const inspect_row &r = rows[i];
        const st_header_entry &e = *r.entry;
        const std::string mark = std::string(inspect_loadable(e) ? "" : "*") +
                                 (inspect_span_matches(e) ? "" : "!") + (r.overlaps ? "&" : "");
        cells.push_back({out_printable(e.name), out_printable(e.dtype), inspect_shape_text(e),
                         std::to_string(e.nbytes), out_printable(r.shard->file),
                         std::to_string(e.offset)});
        if (extra != nullptr)
            cells.back().insert(cells.back().end(), extra->rows[i].begin(), extra->rows[i].end());
        cells.back().push_back(mark);
    }
    const inspect_totals t = inspect_sum(rows);
    std::vector<std::size_t> width(N);
    for (const auto &row : cells)
        for (std::size_t c = 0; c < N; c++) width[c] = std::max(width[c], out_columns(row[c]));
    std::vector<bool> right(N, true);
    for (int c : {0, 1, 2, 4}) right[static_cast<std::size_t>(c)] = false; // NAME, DTYPE, SHAPE, SHARD
    right[N - 1] = false;
    std::string line;
    for (const auto &row : cells) {
        line.clear();
        for (std::size_t c = 0; c < N; c++) {
            const std::string pad(width[c] - out_columns(row[c]), ' ');
            if (c > 0) line += "  ";
            line += right[c] ? pad + row[c] : row[c] + pad;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += '\n';
        out_put(line);
    }

    int total = 0;
    for (const auto &s : m.shards) total += static_cast<int>(s->view.entries.size());
    out_put(out_fmt("\ntensors: %zu", rows.size()));
    if (o.filtered) out_put(out_fmt(" of %d (--filter ", total) + out_printable(o.filter) + ")");
    out_put(out_fmt("\nshards:  %zu\nparams:  %" PRId64 "\ndata:    ", m.shards.size(), t.params) +
            out_count(t.nbytes, "byte") + " (" + out_human_size(t.nbytes) + ")\n");
    std::size_t dtype_width = 6;
    for (const auto &entry : t.by_dtype)
        dtype_width = std::max(dtype_width, out_columns(out_printable(entry.first)));
    for (const auto &[name, d] : t.by_dtype) {
        const std::string shown = out_printable(name);
        out_put("  " + shown + std::string(dtype_width - out_columns(shown), ' ') + " " +
                out_count(d.tensors, "tensor") + ", " + out_count(d.numel, "element") + ", " +
                out_count(d.nbytes, "byte") + " (" + out_human_size(d.nbytes) + ")\n");
    }
    if (t.not_loadable > 0)
        out_put(out_fmt("* %d tensor%s of a dtype that the reader cannot load (st_open_dir refuses "
                        "this model)\n",
                        t.not_loadable, t.not_loadable == 1 ? "" : "s"));
    if (index_problems > 0)
        out_put(out_fmt("index:   model.safetensors.index.json disagrees with the shards in %zu "
                        "place%s (see --check)\n",
                        index_problems, index_problems == 1 ? "" : "s"));
    if (t.mismatched > 0)
        out_put(out_fmt("! %d tensor%s whose bytes do not match shape and dtype (see --check)\n",
                        t.mismatched, t.mismatched == 1 ? "" : "s"));
    if (t.overlapping > 0)
        out_put(out_fmt("& %d tensor%s whose bytes overlap another tensor's (see --check)\n",
                        t.overlapping, t.overlapping == 1 ? "" : "s"));
}
