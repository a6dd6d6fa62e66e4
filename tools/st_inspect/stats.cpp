// --stats and --check --values: the figures of every listed tensor's
// values, read as --verify reads, and the problems they show.
#include "inspect.h"

#include <cinttypes>

inspect_stats inspect_stats_scan(const std::vector<inspect_row> &rows, const inspect_options &o) {
    inspect_stats s;
    s.of.resize(rows.size());
    s.read = inspect_scan(
        rows, o, "stats", [&](std::span<const st_file_range> ranges, const st_load_opts &opts) {
            std::vector<st_stats_range> with_dtypes;
            with_dtypes.reserve(ranges.size());
            for (std::size_t i = 0; i < ranges.size(); i++)
                with_dtypes.push_back({ranges[i], rows[i].entry->dtype, rows[i].entry->numel});
            st_stats_ranges(with_dtypes, s.of, opts);
        });
    return s;
}

void inspect_check_values(const std::vector<inspect_row> &rows, const inspect_stats &s,
                          std::vector<st_check_problem> &out) {
    const auto add = [&](const inspect_row &r, std::string text) {
        out.push_back({r.shard->path, std::make_shared<const std::string>(r.entry->name, r.entry->name_len),
                       std::move(text)});
    };
    for (std::size_t i = 0; i < rows.size(); i++) {
        const st_stats &v = s.of[i];
        const inspect_row &r = rows[i];
        if (v.nan > 0 || v.pos_inf > 0 || v.neg_inf > 0) {
            std::string counts;
            const std::pair<std::int64_t, const char *> parts[] = {
                {v.nan, "NaN"}, {v.pos_inf, "+Inf"}, {v.neg_inf, "-Inf"}};
            for (const auto &[n, what] : parts)
                if (n > 0)
                    counts += (counts.empty() ? "" : ", ") + out_fmt("%" PRId64 " ", n) + what;
            add(r, "values are not all finite: " + counts +
                       out_fmt(" of %" PRId64 " elements", v.count));
        } else if (v.kind != ST_STATS_COUNT && v.values > 0 && v.zeros == v.values) {
            // A tensor of no elements has no values to be zero.
            add(r, out_fmt("every value is zero (%" PRId64 " elements)", v.values));
        }
    }
}
