// The listing as one JSON document for scripts.
#include "inspect.h"

void inspect_print_json(const inspect_model &m, const std::vector<inspect_row> &rows,
                        const inspect_verified &v, std::size_t index_problems,
                        const inspect_stats *stats) {
    std::string out = "{\"tensors\":[";
    bool first = true;
    for (std::size_t i = 0; i < rows.size(); i++) {
        const inspect_row &r = rows[i];
        const st_header_entry &e = *r.entry;
        bool lossy = false;
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += "{\"name\":" + out_json_string(e.name, &lossy);
        // A name that is not valid UTF-8 cannot travel losslessly in JSON
        // text: its exact bytes come along in hex.
        if (lossy) out += ",\"name_hex\":\"" + out_hex(e.name) + "\"";
        out += ",\"dtype\":" + out_json_string(e.dtype);
        out += ",\"shape\":" + inspect_shape_text(e);
        out += ",\"numel\":" + std::to_string(e.numel);
        out += ",\"nbytes\":" + std::to_string(e.nbytes);
        out += ",\"shard\":" + out_json_string(r.shard->file);
        out += ",\"offset\":" + std::to_string(e.offset);
        out += std::string(",\"loadable\":") + (inspect_loadable(e) ? "true" : "false");
        if (stats != nullptr) out += ",\"stats\":" + inspect_stats_json(stats->of[i]);
        out += "}";
        // Written as it grows, so that a model of a million tensors does not
        // hold its whole document.
        if (out.size() > (1 << 16)) {
            out_put(out);
            out.clear();
        }
    }
    out += "\n],\n\"metadata\":{";
    first = true;
    for (const auto &s : m.shards) {
        const st_header_view &hv = s->view;
        if (hv.n_metadata == 0) continue;
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += out_json_string(s->file) + ":{";
        bool first_key = true;
        for (const st_header_meta &md : hv.metadata) {
            out += first_key ? "" : ",";
            first_key = false;
            out += out_json_string(md.key) + ":" +
                   (md.value != nullptr ? out_json_string(md.value) : std::string("null"));
        }
        out += "}";
    }
    const inspect_totals t = inspect_sum(rows);
    out += "},\n\"summary\":{\"tensors\":" + std::to_string(rows.size()) +
           ",\"shards\":" + std::to_string(m.shards.size()) +
           ",\"parameters\":" + std::to_string(t.params) +
           ",\"nbytes\":" + std::to_string(t.nbytes) +
           ",\"not_loadable\":" + std::to_string(t.not_loadable) +
           ",\"index_problems\":" + std::to_string(index_problems) + ",\"by_dtype\":{";
    first = true;
    for (const auto &[name, d] : t.by_dtype) {
        out += first ? "" : ",";
        first = false;
        out += out_json_string(name) + ":{\"tensors\":" + std::to_string(d.tensors) +
               ",\"numel\":" + std::to_string(d.numel) + ",\"nbytes\":" + std::to_string(d.nbytes) +
               "}";
    }
    out += "}";
    if (v.done) out += ",\"verified\":true";
    out += "}}\n";
    out_put(out);
}
