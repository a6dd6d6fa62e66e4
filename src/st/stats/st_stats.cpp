// The statistics' entry points: arguments checked, a fold of every tensor,
// one scan of the loader.
#include "st/load/st_load_internal.h"
#include "st/st_fatal.h"
#include "st/stats/st_stats_fold.h"

using namespace st_internal;

namespace {

// The caller's options with the statistics' own default piece.
st_load_opts st_stats_opts(const st_load_opts &opts) {
    st_load_opts o = opts;
    if (o.piece == 0) o.piece = ST_STATS_PIECE;
    return o;
}

} // namespace

void st_stats_ranges(std::span<const st_stats_range> ranges, std::span<st_stats> out,
                     const st_load_opts &opts) {
    if (out.size() != ranges.size())
        st_fatal("st_stats: %zu results for %zu ranges\n", out.size(), ranges.size());
    st_stats_fold fold;
    std::vector<st_file_range> files;
    files.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); i++) {
        const st_stats_range &r = ranges[i];
        if (r.numel < 0)
            st_fatal("st_stats: range %zu has %lld elements\n", i, static_cast<long long>(r.numel));
        fold.add_tensor(st_stats_code_of(r.dtype), r.numel, r.range.nbytes);
        files.push_back(r.range);
    }
    st_load_scan_ranges_visit(files, st_stats_opts(opts), st_stats_fold::visit, &fold);
    const std::vector<st_stats> s = fold.results();
    std::copy(s.begin(), s.end(), out.begin());
}

std::vector<st_stats> st_stats_model(const st_model &model, const st_load_opts &opts) {
    st_stats_fold fold;
    // Each tensor by its exact dtype, which the table keeps beside the
    // reader's code (ST_BYTE is U8 or I8; ST_OTHER any other).
    for (int i = 0; i < model.n_tensors; i++) {
        const st_tensor &t = model.tensors[i];
        fold.add_tensor(st_stats_code_of(st_format_dtype_text(t.format_dtype)), t.numel, t.nbytes);
    }
    st_load_scan_visit(model, st_stats_opts(opts), st_stats_fold::visit, &fold);
    return fold.results();
}
