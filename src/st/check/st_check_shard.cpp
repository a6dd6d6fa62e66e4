// The checks of one shard: its file, its header as a whole, its metadata,
// each entry, and how the data ranges tile the data region.
#include "st/check/st_check_internal.h"
#include "st/st_source.h"
#include "st/st_text.h"
#include "json/json.h"

#include <algorithm>
#include <new>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sys/stat.h>

namespace st_internal {

namespace {

std::string range(std::int64_t b, std::int64_t e) {
    return "[" + std::to_string(b) + "," + std::to_string(e) + ")";
}

// Data ranges of the sound entries, in file order: overlaps (a zero-size
// tensor too, when it lies strictly inside another), gaps, and bytes of the
// data region that no tensor covers.
// `names` are the entries' shared names, in the view's order.
void check_ranges(st_checker &c, const std::string &path, const st_header_view &v,
                  const std::vector<st_check_entry_rec> &names) {
    std::vector<const st_header_entry *> by_begin;
    for (const st_header_entry &e : v.entries)
        if (!e.problem) by_begin.push_back(&e);
    const auto name_of = [&](const st_header_entry *e) -> const st_check_name_ref & {
        return names[static_cast<std::size_t>(e - v.entries.data())].name;
    };
    std::sort(by_begin.begin(), by_begin.end(),
              [](const st_header_entry *a, const st_header_entry *b) {
                  return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
              });
    std::int64_t covered = 0;              // data bytes [0, covered) seen so far
    const st_header_entry *last = nullptr; // the entry that reaches `covered`
    for (const st_header_entry *e : by_begin) {
        if (e->begin > covered) {
            st_check_add(c, ST_CK_FILE, path, nullptr,
                         "no tensor covers data bytes " + range(covered, e->begin) +
                             (last ? " between " + st_check_name(c, last->name_view()) + " and "
                                   : std::string(" before ")) +
                             st_check_name(c, e->name_view()));
        } else if (e->begin < covered && (e->nbytes > 0 || e->begin > last->begin)) {
            st_check_add(c, ST_CK_OVERLAP, path, name_of(e),
                         "data " + range(e->begin, e->end) + " overlaps " +
                             st_check_name(c, last->name_view()) + " " +
                             range(last->begin, last->end),
                         name_of(last));
        }
        if (e->end > covered || last == nullptr) {
            covered = std::max(covered, e->end);
            last = e;
        }
    }
    const std::int64_t data = v.file_size - v.data_start;
    if (covered < data)
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     "no tensor covers data bytes " + range(covered, data) +
                         (last ? " after the last tensor" : std::string("")));
}

// __metadata__: one object of string values, its texts UTF-8. Reports
// whether a UTF-8 problem was among them.
bool check_metadata(st_checker &c, const std::string &path, const st_header_view &v) {
    bool utf8 = false;
    // A tensor's name for other readers, the metadata for this one.
    for (const std::string_view key : v.metadata_nul_keys)
        st_check_add(c, ST_CK_ENTRY, path, st_check_intern(c, key),
                     "name holds a NUL byte (\\u0000): this reader takes the member for "
                     "\"__metadata__\", other readers for a tensor");
    if (v.n_metadata == 0 && v.metadata.empty()) return false;
    const st_check_name_ref &meta = st_check_intern(c, "__metadata__");
    if (v.n_metadata > 1)
        st_check_add(c, ST_CK_ENTRY, path, meta,
                     "given " + std::to_string(v.n_metadata) + " times");
    if (v.metadata_kind != nullptr)
        st_check_add(c, ST_CK_ENTRY, path, meta,
                     std::string("is not an object (") + v.metadata_kind + ")");
    for (const st_header_meta &m : v.metadata) {
        const std::string_view key(m.key, m.key_len);
        if (!st_utf8_valid(key)) {
            utf8 = true;
            st_check_add(c, ST_CK_ENTRY, path, meta,
                         "key " + st_check_name(c, key) + " is not valid UTF-8");
        }
        if (m.value == nullptr) {
            st_check_add(c, ST_CK_ENTRY, path, meta,
                         "value of " + st_check_name(c, key) + " is not a string (" + m.kind + ")");
        } else if (!st_utf8_valid({m.value, m.value_len})) {
            utf8 = true;
            st_check_add(c, ST_CK_ENTRY, path, meta,
                         "value of " + st_check_name(c, key) + " is not valid UTF-8");
        }
    }
    return utf8;
}

// The first byte of s that is not part of valid UTF-8.
std::size_t first_bad_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = st_utf8_len(p + i, s.size() - i);
        if (len == 0) break;
        i += len;
    }
    return i;
}

} // namespace

void st_check_record(st_checker &c, const std::string &path, const std::string &file,
                     const st_header_view &view) {
    st_check_shard_rec &rec = c.shards.emplace_back();
    rec.path = path;
    rec.file = file;
    rec.entries.reserve(view.entries.size());
    for (const st_header_entry &e : view.entries)
        rec.entries.push_back(
            {std::make_shared<const std::string>(e.name_view()), !e.problem, e.nbytes});
}

void st_check_view(st_checker &c, const std::string &path, const std::string &file,
                   const st_header_view &v) {
    c.report.shards++;
    c.report.tensors += static_cast<int>(v.entries.size());
    st_check_record(c, path, file, v);
    if (v.problem.fault == ST_HDR_BAD_LENGTH) {
        st_check_add(c, ST_CK_FILE, path, nullptr, st_header_problem_text(v.problem));
        return;
    }
    if (v.hlen > ST_OTHERS_MAX_HEADER)
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     "header of " + std::to_string(v.hlen) +
                         " bytes: other readers refuse headers over " +
                         std::to_string(ST_OTHERS_MAX_HEADER) + " bytes");
    st_strict_json_error err;
    const bool json_ok = st_strict_json(v.text(), ST_OTHERS_MAX_DEPTH, err);
    if (!json_ok) {
        // Nesting this reader takes (up to J_MAX_DEPTH) but other readers refuse.
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     "header is not strict JSON: at byte " + std::to_string(err.at) + ": " +
                         err.what +
                         (err.what.rfind("nested deeper", 0) == 0
                              ? std::string(": other readers refuse it")
                              : std::string()));
    }
    if (v.problem) {
        st_check_add(c, ST_CK_FILE, path, nullptr, st_header_problem_text(v.problem));
        return;
    }
    if (v.text().empty() || v.text()[0] != '{')
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     "header does not begin with '{': other readers refuse it");
    bool utf8 = check_metadata(c, path, v);
    const std::vector<st_check_entry_rec> &recorded = c.shards.back().entries;
    for (std::size_t i = 0; i < v.entries.size(); i++) {
        const st_header_entry &e = v.entries[i];
        const st_check_name_ref &ref = recorded[i].name;
        const std::string_view name = e.name_view();
        if (!st_utf8_valid(name)) {
            utf8 = true;
            st_check_add(c, ST_CK_ENTRY, path, ref, "name is not valid UTF-8");
        }
        if (name.size() != std::strlen(e.name))
            st_check_add(c, ST_CK_ENTRY, path, ref,
                         "name holds a NUL byte (\\u0000): this reader, whose names are C "
                         "strings, takes it for " +
                             st_check_name(c, e.name));
        if (e.problem)
            st_check_add(c, ST_CK_ENTRY, path, ref, st_header_problem_text(e.problem));
        else
            st_check_entry(c, path, e, ref, json_ok);
    }
    // Bytes that are not UTF-8 anywhere else in the header (a dtype, a member
    // name, between values) than where the lines above named them.
    const std::size_t bad = first_bad_utf8(v.text());
    if (!utf8 && bad < v.text().size())
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     "header is not valid UTF-8 at byte " + std::to_string(bad) +
                         ": other readers refuse it");
    check_ranges(c, path, v, recorded);
}

void st_check_fd(st_checker &c, const std::string &path, const std::string &file, int fd,
                 st_header_view &view) {
    std::int64_t size = 0;
    // A remote shard is one object, never a directory, FIFO or device.
    if (st_is_source_fd(fd)) {
        if (const int err = st_fd_size(fd, size); err != 0) {
            st_check_add(c, ST_CK_FILE, path, nullptr,
                         std::string("cannot be examined: ") + std::strerror(err));
            return;
        }
    } else {
        struct stat sb;
        if (fstat(fd, &sb) != 0) {
            st_check_add(c, ST_CK_FILE, path, nullptr,
                         std::string("cannot be examined: ") + std::strerror(errno));
            return;
        }
        if (!S_ISREG(sb.st_mode)) {
            const char *what = S_ISDIR(sb.st_mode)    ? "a directory"
                               : S_ISFIFO(sb.st_mode) ? "a FIFO"
                               : S_ISSOCK(sb.st_mode) ? "a socket"
                                                      : "a device";
            c.report.shards++;
            st_check_add(c, ST_CK_FILE, path, nullptr,
                         std::string("is ") + what + ", not a regular file: no header can be read from it");
            return;
        }
        size = sb.st_size;
    }
    if (size < 8) {
        c.report.shards++;
        st_check_add(c, ST_CK_FILE, path, nullptr,
                     "file of " + std::to_string(size) +
                         " bytes is too short for its 8-byte header length");
        return;
    }
    {
        // The JSON reader ends the process with a line of its own when
        // memory runs out, unless asked to throw: the shard is named instead.
        std::string named = path; // made first: reporting takes no memory
        try {
            const j_oom_throws reported_here;
            st_header_read(view, fd);
        } catch (const std::bad_alloc &) {
            throw st_check_out_of_memory{std::move(named)};
        }
    }
    st_check_view(c, path, file, view);
}

} // namespace st_internal
