// The listing as one JSON document for scripts. Every object has unique
// member names, and every text from a file that is not valid UTF-8 (which
// JSON text cannot carry exactly) comes with its bytes in hex beside it.
#include "inspect.h"

#include <map>
#include <set>
#include <utility>

namespace {

// ,"field":"text" and, when the text had to lose bytes, ,"field_hex":"..."
void text_member(std::string &out, const char *field, std::string_view text) {
    bool lossy = false;
    out += std::string(",\"") + field + "\":" + out_json_string(text, &lossy);
    if (lossy) out += std::string(",\"") + field + "_hex\":\"" + out_hex(text) + "\"";
}

// Written as it grows, so that a model of a million tensors does not hold
// its whole document.
void flush_some(std::string &out) {
    if (out.size() > (1 << 16)) {
        out_put(out);
        out.clear();
    }
}

// stats: the rows' figures (--stats), or null.
void put_tensors(std::string &out, const std::vector<inspect_row> &rows, const inspect_stats *stats) {
    out += "{\"tensors\":[";
    bool first = true;
    for (std::size_t i = 0; i < rows.size(); i++) {
        const inspect_row &r = rows[i];
        const st_header_entry &e = *r.entry;
        std::string name;
        text_member(name, "name", e.name);
        out += (first ? "\n  {" : ",\n  {") + name.substr(1);
        first = false;
        text_member(out, "dtype", e.dtype);
        out += ",\"shape\":" + inspect_shape_text(e);
        out += ",\"numel\":" + std::to_string(e.numel);
        out += ",\"nbytes\":" + std::to_string(e.nbytes);
        text_member(out, "shard", r.shard->file);
        out += ",\"offset\":" + std::to_string(e.offset);
        // One flag for each mark of the table.
        out += std::string(",\"loadable\":") + (inspect_loadable(e) ? "true" : "false");
        out += std::string(",\"span_matches\":") + (inspect_span_matches(e) ? "true" : "false");
        out += std::string(",\"overlaps\":") + (r.overlaps ? "true" : "false");
        if (stats != nullptr) out += ",\"stats\":" + inspect_stats_json(stats->of[i]);
        out += "}";
        flush_some(out);
    }
    out += "\n],\n";
}

// "metadata": per shard file, its __metadata__ members by key. Names are
// JSON texts: a key given again, or texts that JSON writes alike (they
// differ only in bytes that are not UTF-8), keep the first value.
// "metadata_members" then lists every member exactly, repeats included.
void put_metadata(std::string &out, const inspect_model &m) {
    std::vector<std::pair<std::string, std::string>> objects; // shard name, members
    std::map<std::string, std::size_t> object_of;             // shard name -> objects[i]
    std::set<std::pair<std::size_t, std::string>> keys;       // (object, key) written
    for (const auto &s : m.shards) {
        const st_header_view &hv = s->view;
        if (hv.n_metadata == 0) continue;
        const std::string shard = out_json_string(s->file);
        const auto [it, fresh] = object_of.try_emplace(shard, objects.size());
        if (fresh) objects.emplace_back(shard, "");
        std::string &members = objects[it->second].second;
        for (const st_header_meta &md : hv.metadata) {
            std::string key = out_json_string(md.key);
            if (!keys.emplace(it->second, key).second) continue;
            members += (members.empty() ? "" : ",") + key + ":" +
                       (md.value != nullptr ? out_json_string(md.value) : std::string("null"));
        }
    }
    out += "\"metadata\":{";
    for (std::size_t i = 0; i < objects.size(); i++)
        out += (i ? ",\n  " : "\n  ") + objects[i].first + ":{" + objects[i].second + "}";
    out += "},\n\"metadata_members\":[";
    bool first = true;
    for (const auto &s : m.shards)
        for (const st_header_meta &md : s->view.metadata) {
            std::string member;
            text_member(member, "shard", s->file);
            text_member(member, "key", md.key);
            if (md.value != nullptr)
                text_member(member, "value", md.value);
            else
                member += std::string(",\"value\":null,\"kind\":\"") + md.kind + "\"";
            out += (first ? "\n  {" : ",\n  {") + member.substr(1) + "}";
            first = false;
            flush_some(out);
        }
    out += first ? "],\n" : "\n],\n";
}

// by_dtype, by the dtype as JSON writes it: texts that differ only in bytes
// that are not UTF-8 share one member, which lists their bytes in dtype_hex.
void put_by_dtype(std::string &out, const inspect_totals &t) {
    struct group {
        inspect_dtype_total total;
        std::vector<std::string> hex; // the texts that lost bytes
    };
    std::map<std::string, group> groups;
    for (const auto &[text, d] : t.by_dtype) {
        bool lossy = false;
        group &g = groups[out_json_string(text, &lossy)];
        g.total.tensors += d.tensors;
        g.total.numel = inspect_sat_add(g.total.numel, d.numel);
        g.total.nbytes = inspect_sat_add(g.total.nbytes, d.nbytes);
        if (lossy) g.hex.push_back(out_hex(text));
    }
    out += ",\"by_dtype\":{";
    bool first = true;
    for (const auto &[name, g] : groups) {
        out += first ? "" : ",";
        first = false;
        out += name + ":{\"tensors\":" + std::to_string(g.total.tensors) +
               ",\"numel\":" + std::to_string(g.total.numel) +
               ",\"nbytes\":" + std::to_string(g.total.nbytes);
        if (!g.hex.empty()) {
            out += ",\"dtype_hex\":[";
            for (std::size_t i = 0; i < g.hex.size(); i++)
                out += (i ? ",\"" : "\"") + g.hex[i] + "\"";
            out += "]";
        }
        out += "}";
    }
    out += "}";
}

} // namespace

void inspect_print_json(const inspect_model &m, const std::vector<inspect_row> &rows,
                        const inspect_verified &v, std::size_t index_problems,
                        const inspect_stats *stats) {
    std::string out;
    put_tensors(out, rows, stats);
    put_metadata(out, m);
    const inspect_totals t = inspect_sum(rows);
    out += "\"summary\":{\"tensors\":" + std::to_string(rows.size()) +
           ",\"shards\":" + std::to_string(m.shards.size()) +
           ",\"parameters\":" + std::to_string(t.params) +
           ",\"nbytes\":" + std::to_string(t.nbytes) +
           ",\"not_loadable\":" + std::to_string(t.not_loadable) +
           ",\"span_mismatches\":" + std::to_string(t.mismatched) +
           ",\"overlapping\":" + std::to_string(t.overlapping) +
           ",\"index_problems\":" + std::to_string(index_problems);
    put_by_dtype(out, t);
    if (v.done) out += ",\"verified\":true";
    out += "}}\n";
    out_put(out);
}
