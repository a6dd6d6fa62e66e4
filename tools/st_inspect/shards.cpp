// Finding the shards of a model and reading their headers.
#include "inspect.h"
#include "st/st_fatal.h"
#include "overlap.h"
#include "json/json.h"
#include "st/st_fd_limit.h"
#include "st/st_shards.h"
#include "st/st_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using namespace st_internal;

inspect_shard::~inspect_shard() {
    if (st_is_source_fd(fd))
        st_source_drop(fd);
    else if (fd >= 0)
        close(fd);
}

namespace {

[[noreturn]] void fail_errno(const std::string &what) {
    throw inspect_failure{what + ": " + std::strerror(errno)};
}

// The shard files of a directory as st_open_dir takes them.
std::vector<std::string> shard_names(const std::string &dir) {
    std::vector<std::string> names;
    if (const int err = st_list_shards(dir.c_str(), names)) {
        errno = err;
        fail_errno(dir);
    }
    return names;
}

void load_one(inspect_shard &s, bool strict) {
    // O_NONBLOCK, as the reader opens shards: a FIFO named like one must
    // not block the open.
    // A remote shard comes with its source, which is one object.
    bool regular = true;
    if (!st_is_source_fd(s.fd)) {
        s.fd = open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (s.fd < 0) fail_errno(s.path);
        struct stat sb;
        if (fstat(s.fd, &sb) != 0) fail_errno(s.path);
        s.size = sb.st_size;
        regular = S_ISREG(sb.st_mode);
    } else if (const int err = st_fd_size(s.fd, s.size); err != 0) {
        errno = err;
        fail_errno(s.path);
    }
    // A file too short for its length field: the reader ends with its short
    // read there; --check reports it and goes on.
    if (!strict && regular && s.size < 8) {
        s.too_short = true;
        return;
    }
    try {
        st_header_read(s.view, s.fd);
    } catch (const st_error &e) {
        // The reader's read lines ("pread hlen: short read ...") name no
        // file: the shard goes in front, as the reader's header findings
        // name theirs (the line stays the reader's, escaped as it escapes).
        st_fatal("%s: %s\n", s.path.c_str(), inspect_read_line(e.what(), s.path).c_str());
    }
    if (!strict) return;
    if (s.view.problem) st_header_fail(s.view.problem, s.path.c_str(), nullptr);
    for (const st_header_entry &e : s.view.entries)
        if (e.problem) st_header_fail(e.problem, s.path.c_str(), e.name);
}

} // namespace

// Running out of memory while a header is read names the shard, which is
// where a hostile or huge header makes it run out. The line is made before
// the read, so that reporting it takes no memory.
void inspect_load_header(inspect_shard &s, bool strict) {
    std::string line = out_printable("st_inspect: " + s.path + ": out of memory");
    try {
        const j_oom_throws reported_here;
        load_one(s, strict);
    } catch (const std::bad_alloc &) {
        throw inspect_out_of_memory{std::move(line)};
    }
}

void inspect_load(inspect_model &m, const std::string &target, bool strict, bool direct) {
    if (inspect_is_url(target)) {
        inspect_load_url(m, target, strict);
        return;
    }
    m.target = target;
    struct stat sb;
    if (stat(target.c_str(), &sb) != 0) fail_errno(target);
    m.is_dir = S_ISDIR(sb.st_mode);
    std::vector<std::pair<std::string, std::string>> files; // path, name
    if (m.is_dir) {
        for (std::string &n : shard_names(target))
            files.emplace_back(target + "/" + n, std::move(n));
        if (files.empty()) throw inspect_failure{target + ": no .safetensors files"};
    } else {
        const std::size_t slash = target.rfind('/');
        files.emplace_back(target, slash == std::string::npos ? target : target.substr(slash + 1));
    }
    // Room for every shard's descriptor (and its O_DIRECT twin, which the
    // read opens, with --direct) before any is opened, as the reader makes
    // it, and for the index file of a directory, read while they are open.
    st_reserve_fds(target.c_str(), files.size(), direct ? 2 : 1, m.is_dir);
    for (auto &[path, name] : files) {
        auto s = std::make_unique<inspect_shard>();
        s->path = std::move(path);
        s->file = std::move(name);
        inspect_load_header(*s, strict);
        m.shards.push_back(std::move(s));
    }
}

std::vector<inspect_row> inspect_rows(const inspect_model &m, const inspect_options &o) {
    std::vector<inspect_row> rows;
    for (const auto &s : m.shards) {
        const std::vector<st_header_entry> &entries = s->view.entries;
        const std::vector<bool> overlaps = inspect_overlaps(entries);
        for (std::size_t i = 0; i < entries.size(); i++) {
            const st_header_entry &e = entries[i];
            if (!e.problem && (!o.filtered || fnmatch(o.filter.c_str(), e.name, 0) == 0))
                rows.push_back({s.get(), &e, overlaps[i]});
        }
    }
    return rows;
}

bool inspect_loadable(const st_header_entry &e) {
    return e.reader_loads;
}

bool inspect_span_matches(const st_header_entry &e) {
    return st_dtype_text_span(e.dtype, e.numel) == e.nbytes;
}

std::string inspect_shape_text(const st_header_entry &e) {
    std::string s = "[";
    for (int i = 0; i < e.n_dims; i++) {
        if (i > 0) s += ", ";
        s += std::to_string(st_header_dim(e, i));
    }
    return s + "]";
}

std::int64_t inspect_sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

inspect_totals inspect_sum(const std::vector<inspect_row> &rows) {
    inspect_totals t;
    for (const inspect_row &r : rows) {
        const st_header_entry &e = *r.entry;
        t.not_loadable += !inspect_loadable(e);
        t.mismatched += !inspect_span_matches(e);
        t.overlapping += r.overlaps;
        inspect_dtype_total &d = t.by_dtype[e.dtype];
        d.tensors++;
        d.numel = inspect_sat_add(d.numel, e.numel);
        d.nbytes = inspect_sat_add(d.nbytes, e.nbytes);
        t.nbytes = inspect_sat_add(t.nbytes, e.nbytes);
        t.params = inspect_sat_add(t.params, e.numel);
    }
    return t;
}
