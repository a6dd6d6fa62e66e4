// The figures as the listing shows them: table columns, summary lines and
// the "stats" member of --json.
#include "inspect.h"

#include <cinttypes>
#include <cmath>

namespace {

// Six significant digits for people; integers of integer dtypes exactly.
std::string number(double v) {
    return out_fmt("%.6g", v);
}

// Every digit a double needs to read back as itself. JSON has no word for
// a number that is not finite: such a figure is written as the string
// "inf", "-inf" or "nan". (The figures are taken over finite values and
// their sums do not overflow, so none is expected; the output stays JSON
// whatever a figure holds.)
std::string json_number(double v) {
    if (std::isnan(v)) return "\"nan\"";
    if (std::isinf(v)) return v > 0 ? "\"inf\"" : "\"-inf\"";
    return out_fmt("%.17g", v);
}

std::string extreme(const st_stats &s, bool max, bool json) {
    if (s.kind == ST_STATS_SIGNED) return std::to_string(max ? s.imax : s.imin);
    if (s.kind == ST_STATS_UNSIGNED) return std::to_string(max ? s.umax : s.umin);
    return json ? json_number(max ? s.max : s.min) : number(max ? s.max : s.min);
}

} // namespace

inspect_columns inspect_stats_columns(const inspect_stats &s) {
    inspect_columns c;
    c.header = {"MIN", "MAX", "MEAN", "STD"};
    bool nan = false, pos = false, neg = false;
    for (const st_stats &v : s.of) {
        nan = nan || v.nan > 0;
        pos = pos || v.pos_inf > 0;
        neg = neg || v.neg_inf > 0;
    }
    // Counts of NaN and infinities only where some tensor has them.
    if (nan) c.header.push_back("NAN");
    if (pos) c.header.push_back("+INF");
    if (neg) c.header.push_back("-INF");
    c.rows.reserve(s.of.size());
    for (const st_stats &v : s.of) {
        std::vector<std::string> cells;
        if (v.kind == ST_STATS_COUNT || v.values == 0) {
            // Not looked at ("-"), or nothing finite to take figures over.
            const char *none = v.kind == ST_STATS_COUNT ? "-" : "";
            cells = {none, none, none, none};
        } else {
            cells = {extreme(v, false, false), extreme(v, true, false), number(v.mean),
                     number(v.std)};
        }
        if (nan) cells.push_back(v.nan > 0 ? std::to_string(v.nan) : "");
        if (pos) cells.push_back(v.pos_inf > 0 ? std::to_string(v.pos_inf) : "");
        if (neg) cells.push_back(v.neg_inf > 0 ? std::to_string(v.neg_inf) : "");
        c.rows.push_back(std::move(cells));
    }
    return c;
}

std::string inspect_stats_summary(const inspect_stats &s) {
    int count_only = 0, not_finite = 0, all_zero = 0;
    for (const st_stats &v : s.of) {
        count_only += v.kind == ST_STATS_COUNT;
        not_finite += v.nan > 0 || v.pos_inf > 0 || v.neg_inf > 0;
        all_zero += v.kind != ST_STATS_COUNT && v.nan + v.pos_inf + v.neg_inf == 0 &&
                    v.values > 0 && v.zeros == v.values;
    }
    std::string out;
    auto plural = [](int n) { return n == 1 ? "" : "s"; };
    if (count_only > 0)
        out +=
            out_fmt("- %d tensor%s of a dtype whose values are not looked at: element count only\n",
                    count_only, plural(count_only));
    if (not_finite > 0)
        out += out_fmt("values:  %d tensor%s with NaN or infinities (see --check --values)\n",
                       not_finite, plural(not_finite));
    if (all_zero > 0)
        out += out_fmt("values:  %d tensor%s of zeros only (see --check --values)\n", all_zero,
                       plural(all_zero));
    out += "stats:   " + out_count(s.read.tensors, "tensor") + ", " +
           out_count(s.read.bytes, "byte") + " (" + out_human_size(s.read.bytes) +
           out_fmt(") in %.2f s\n", s.read.seconds);
    return out;
}

std::string inspect_stats_json(const st_stats &s) {
    if (s.kind == ST_STATS_COUNT) return "{\"count_only\":true}";
    const bool any = s.values > 0;
    return "{\"min\":" + (any ? extreme(s, false, true) : "null") +
           ",\"max\":" + (any ? extreme(s, true, true) : "null") +
           ",\"mean\":" + (any ? json_number(s.mean) : "null") +
           ",\"std\":" + (any ? json_number(s.std) : "null") + ",\"nan\":" + std::to_string(s.nan) +
           ",\"pos_inf\":" + std::to_string(s.pos_inf) +
           ",\"neg_inf\":" + std::to_string(s.neg_inf) + ",\"zeros\":" + std::to_string(s.zeros) +
           "}";
}
