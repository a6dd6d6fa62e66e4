// --check: a printer over the library's checker, and the index's problems
// counted for the listing.
#include "inspect.h"
#include "st/check/st_check_internal.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unordered_map>

using namespace st_internal;

namespace {

// Names in problem lines: a long one shows its first bytes and its length,
// as the problem texts quote them.
std::string shown_tensor(const std::string &name) {
    const std::size_t most = st_check_options{}.max_name_bytes;
    return name.size() > most ? st_check_quote(name, most) : name;
}

void print_problems(const st_check_report &r, bool json) {
    if (!json) {
        for (const st_check_problem &p : r.problems)
            out_put(out_printable("st_inspect: " + p.file + ": " +
                                  (p.tensor ? shown_tensor(*p.tensor) + ": " : std::string()) +
                                  p.text) +
                    "\n");
        return;
    }
    // A name longer than the lines show whole is written once, in the first
    // problem about it; later ones give that problem's position in the list
    // ("tensor_ref"), so that the list stays within the header's size
    // however many problems a long name has.
    const std::size_t most = st_check_options{}.max_name_bytes;
    std::unordered_map<const std::string *, std::size_t> written;
    std::string out = "[";
    for (std::size_t i = 0; i < r.problems.size(); i++) {
        const st_check_problem &p = r.problems[i];
        out += i == 0 ? "\n  " : ",\n  ";
        out += "{\"file\":" + out_json_string(p.file);
        if (p.tensor) {
            const auto [at, fresh] = written.try_emplace(p.tensor.get(), i);
            if (fresh || p.tensor->size() <= most)
                out += ",\"tensor\":" + out_json_string(*p.tensor);
            else
                out += ",\"tensor_ref\":" + std::to_string(at->second);
        }
        out += ",\"problem\":" + out_json_string(p.text) + "}";
        if (out.size() > (1 << 16)) {
            out_put(out);
            out.clear();
        }
    }
    out += r.problems.empty() ? "]\n" : "\n]\n";
    out_put(out);
}

// --verify reads what the listing would list, past the problems; --values
// reads the same bytes (and fails as --verify would), adding its problems.
void read_values(const inspect_model &m, const inspect_options &o, st_check_report &r) {
    if (!o.verify && !o.values) return;
    const std::vector<inspect_row> rows = inspect_rows(m, o);
    if (o.values)
        inspect_check_values(rows, inspect_stats_scan(rows, o), r.problems);
    else
        inspect_verify(rows, o);
}

} // namespace

int inspect_check(const inspect_options &o) {
    if (inspect_is_url(o.target)) {
        // The headers are read once, from the first range of each shard,
        // for the checks and for what --verify then reads.
        inspect_model m;
        inspect_load_url(m, o.target, false);
        st_check_options opts;
        if (o.all_problems) opts.max_lines_per_kind = 0;
        st_check_report r = inspect_check_url(m, opts);
        read_values(m, o, r);
        return inspect_check_print(r, o);
    }
    // The target itself is the tool's to open, as for the listing: a path
    // that names nothing, or a directory that cannot be read, is a failure of
    // the run (one `st_inspect: ` line), not a problem of the model.
    const auto unreadable = [&o] {
        throw inspect_failure{o.target + ": " + std::strerror(errno)};
    };
    struct stat sb;
    if (stat(o.target.c_str(), &sb) != 0) unreadable();
    const bool is_dir = S_ISDIR(sb.st_mode);
    if (is_dir) {
        DIR *d = opendir(o.target.c_str());
        if (d == nullptr) unreadable();
        closedir(d);
    }
    st_check_options opts;
    if (o.all_problems) opts.max_lines_per_kind = 0;
    st_check_report r;
    try {
        r = st_check_run(o.target.c_str(), opts);
    } catch (const st_check_out_of_memory &e) {
        // As the listing names the shard whose header it was reading.
        throw inspect_out_of_memory{out_printable("st_inspect: " + e.path + ": out of memory")};
    }
    // A directory without shards, its one problem, is the tool's failure.
    if (r.shards == 0 && r.problems.size() == 1 && r.problems[0].file == o.target) {
        struct stat sb;
        if (stat(o.target.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
            throw inspect_failure{o.target + ": no .safetensors files"};
    }
    if (o.verify || o.values) {
        inspect_model m;
        inspect_load(m, o.target, false, o.direct);
        read_values(m, o, r);
    }
    return inspect_check_print(r, o);
}

int inspect_check_print(const st_check_report &r, const inspect_options &o) {
    print_problems(r, o.json);
    if (!o.json && r.problems.empty()) {
        std::string line = "no problems: " + out_count(r.tensors, "tensor") + " in " +
                           out_count(r.shards, "shard");
        if (r.need_all_dtypes > 0)
            line += " (" + out_count(r.need_all_dtypes, "tensor") +
                    " of a dtype that only an all_dtypes open registers)";
        out_put(line + "\n");
    }
    out_finish();
    return r.problems.empty() ? 0 : 1;
}

std::size_t inspect_index_problems(const inspect_model &m) {
    if (m.remote) {
        if (m.index_name.empty()) return 0;
        st_check_report r;
        st_checker c{r, st_check_options{0, 0}};
        for (const auto &s : m.shards) st_check_record(c, s->path, s->file, s->view);
        st_check_index_text(c, m.index_name, m.index_text);
        return r.problems.size();
    }
    if (!m.is_dir) return 0;
    st_check_report r;
    st_checker c{r, st_check_options{0, 0}};
    c.count_only = true;
    for (const auto &s : m.shards) st_check_record(c, s->path, s->file, s->view);
    try {
        st_check_index(c, m.target);
    } catch (const st_check_out_of_memory &e) {
        throw inspect_out_of_memory{out_printable("st_inspect: " + e.path + ": out of memory")};
    }
    return c.counted;
}
