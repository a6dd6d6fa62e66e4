// --check: every problem of every shard, and of the model as a whole.
#include "inspect.h"
#include "st/st_text.h"
#include "strict_json.h"
#include "json/json.h"

#include <algorithm>
#include <cinttypes>
#include <string_view>
#include <unordered_map>

namespace {

std::string quoted(std::string_view name) {
    return "'" + std::string(name) + "'";
}

std::string range(std::int64_t b, std::int64_t e) {
    return out_fmt("[%" PRId64 ",%" PRId64 ")", b, e);
}

void check_dtype(const inspect_shard &s, const st_header_entry &e, inspect_problems &out) {
    const int bits = st_dtype_text_bits(e.dtype);
    if (bits == 0) {
        inspect_add(out, s.path, e.name, "unknown dtype " + quoted(e.dtype));
        return;
    }
    if (!inspect_loadable(e))
        inspect_add(out, s.path, e.name,
                    std::string("dtype ") + e.dtype +
                        " is not one the reader loads: st_open_dir refuses the model");
    const std::int64_t want = st_dtype_text_span(e.dtype, e.numel);
    if (want == e.nbytes) return;
    const std::string size = bits % 8 == 0 ? out_fmt("%d bytes", bits / 8)
                                           : out_fmt("%d bits, rounded up to whole bytes,", bits);
    inspect_add(out, s.path, e.name,
                out_fmt("byte span %" PRId64 " != %" PRId64 " elements x ", e.nbytes, e.numel) +
                    size + " of " + e.dtype + " = " +
                    (want < 0 ? std::string("more than 2^63-1") : std::to_string(want)));
}

// Data ranges of the sound entries, in file order: overlaps, gaps, and bytes
// of the data region that no tensor covers.
void check_ranges(const inspect_shard &s, inspect_problems &out) {
    std::vector<const st_header_entry *> by_begin;
    for (const st_header_entry &e : s.view.entries)
        if (!e.problem) by_begin.push_back(&e);
    std::sort(by_begin.begin(), by_begin.end(),
              [](const st_header_entry *a, const st_header_entry *b) {
                  return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
              });
    std::int64_t covered = 0;              // data bytes [0, covered) seen so far
    const st_header_entry *last = nullptr; // the entry that reaches `covered`
    for (const st_header_entry *e : by_begin) {
        if (e->begin > covered)
            inspect_add(
                out, s.path, nullptr,
                "no tensor covers data bytes " + range(covered, e->begin) +
                    (last ? " between " + quoted(last->name) + " and " : std::string(" before ")) +
                    quoted(e->name));
        else if (e->begin < covered && e->nbytes > 0)
            inspect_add(out, s.path, e->name,
                        "data " + range(e->begin, e->end) + " overlaps " + quoted(last->name) +
                            " " + range(last->begin, last->end));
        if (e->end > covered || last == nullptr) {
            covered = std::max(covered, e->end);
            last = e;
        }
    }
    const std::int64_t data = s.size - s.view.data_start;
    if (covered < data)
        inspect_add(out, s.path, nullptr,
                    "no tensor covers data bytes " + range(covered, data) +
                        (last ? " after the last tensor" : std::string("")));
}

void check_metadata(const inspect_shard &s, inspect_problems &out) {
    const st_header_view &v = s.view;
    if (v.n_metadata > 1)
        inspect_add(out, s.path, "__metadata__", out_fmt("given %d times", v.n_metadata));
    if (v.metadata_kind != nullptr)
        inspect_add(out, s.path, "__metadata__",
                    std::string("is not an object (") + v.metadata_kind + ")");
    for (const st_header_meta &m : v.metadata) {
        if (!st_utf8_valid(m.key))
            inspect_add(out, s.path, "__metadata__",
                        "key " + quoted(m.key) + " is not valid UTF-8");
        if (m.value == nullptr)
            inspect_add(out, s.path, "__metadata__",
                        "value of " + quoted(m.key) + " is not a string (" + m.kind + ")");
        else if (!st_utf8_valid(m.value))
            inspect_add(out, s.path, "__metadata__",
                        "value of " + quoted(m.key) + " is not valid UTF-8");
    }
}

void check_shard(const inspect_shard &s, inspect_problems &out) {
    if (s.too_short) {
        inspect_add(
            out, s.path, nullptr,
            out_fmt("file of %" PRId64 " bytes is too short for its 8-byte header length", s.size));
        return;
    }
    const st_header_view &v = s.view;
    if (v.problem.fault == ST_HDR_BAD_LENGTH) {
        inspect_add(out, s.path, nullptr, st_header_problem_text(v.problem));
        return;
    }
    strict_json_error err;
    if (!strict_json_check(v.text(), J_MAX_DEPTH, err))
        inspect_add(out, s.path, nullptr,
                    out_fmt("header is not strict JSON: at byte %zu: ", err.at) + err.what);
    if (v.problem) {
        inspect_add(out, s.path, nullptr, st_header_problem_text(v.problem));
        return;
    }
    check_metadata(s, out);
    for (const st_header_entry &e : v.entries) {
        if (!st_utf8_valid(e.name)) inspect_add(out, s.path, e.name, "name is not valid UTF-8");
        if (e.problem)
            inspect_add(out, s.path, e.name, st_header_problem_text(e.problem));
        else
            check_dtype(s, e, out);
    }
    check_ranges(s, out);
}

// A name held twice: a lookup returns the lowest table position, which is
// the first copy in shard order, then document order.
void check_repeats(const inspect_model &m, inspect_problems &out) {
    struct first_copy {
        const inspect_shard *shard;
        std::size_t entry; // its place among the shard's entries, from 0
    };
    std::unordered_map<std::string_view, first_copy> seen;
    for (const auto &s : m.shards) {
        const std::vector<st_header_entry> &entries = s->view.entries;
        for (std::size_t i = 0; i < entries.size(); i++) {
            const auto [it, fresh] = seen.try_emplace(entries[i].name, first_copy{s.get(), i});
            if (fresh) continue;
            inspect_add(out, s->path, entries[i].name,
                        out_fmt("name repeated: a lookup returns the first copy, entry %zu of ",
                                it->second.entry + 1) +
                            it->second.shard->file);
        }
    }
}

} // namespace

void inspect_add(inspect_problems &out, const std::string &file, const char *tensor,
                 std::string text) {
    out.push_back({file, tensor != nullptr ? tensor : "", tensor != nullptr, std::move(text)});
}

void inspect_check(const inspect_model &m, inspect_problems &out) {
    // The reader's limits on what it collects (its messages name them).
    if (m.shards.size() > static_cast<std::size_t>(ST_MAX_SHARDS))
        inspect_add(out, m.target, nullptr,
                    out_fmt("%zu shard files: st_open_dir takes at most %d (ST_MAX_SHARDS)",
                            m.shards.size(), ST_MAX_SHARDS));
    for (const auto &s : m.shards) {
        if (m.is_dir && s->path.size() >= static_cast<std::size_t>(ST_PATH_MAX))
            inspect_add(out, s->path, nullptr,
                        out_fmt("path of %zu bytes: st_open_dir takes at most %d (ST_PATH_MAX)",
                                s->path.size(), ST_PATH_MAX - 1));
        check_shard(*s, out);
    }
    check_repeats(m, out);
    if (m.is_dir) inspect_check_index(m, out);
}

void inspect_print_problems(const inspect_problems &problems, bool json) {
    if (!json) {
        for (const inspect_problem &p : problems)
            out_put(out_printable("st_inspect: " + p.file + ": " +
                                  (p.has_tensor ? p.tensor + ": " : std::string()) + p.text) +
                    "\n");
        return;
    }
    std::string out = "[";
    bool first = true;
    for (const inspect_problem &p : problems) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += "{\"file\":" + out_json_string(p.file);
        if (p.has_tensor) out += ",\"tensor\":" + out_json_string(p.tensor);
        out += ",\"problem\":" + out_json_string(p.text) + "}";
    }
    out += problems.empty() ? "]\n" : "\n]\n";
    out_put(out);
}
