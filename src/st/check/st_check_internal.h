// The checker's parts: what they share. Internal to the reader and its tools
// (st_inspect lists the index's problems beside its table with them).
#pragma once

#include "st_reader/st_check.h"
#include "st_reader/st_header.h"

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#pragma GCC visibility push(default)
namespace st_internal {

// Kinds of problem, for the cap on the lines of one kind about one tensor.
enum st_check_kind : int {
    ST_CK_FILE,      // a problem of a whole file
    ST_CK_ENTRY,     // a problem of one entry's own
    ST_CK_OVERLAP,   // a tensor whose data overlaps another's (counted for the other)
    ST_CK_REPEAT,    // a repeated name (counted for the name)
    ST_CK_INDEX,     // a disagreement with the index file
};

// A name as problems hold it: one copy per distinct name of a check, shared.
using st_check_name_ref = std::shared_ptr<const std::string>;

// What a shard left for the checks that span the model: the repeated-name
// check and the index file's.
struct st_check_entry_rec {
    st_check_name_ref name;  // the entry's name with its true length
    bool sound = false;      // the header view found no problem in it
    std::int64_t nbytes = 0; // its span when sound
};
struct st_check_shard_rec {
    std::string path; // as collected
    std::string file; // the name without its directory
    std::vector<st_check_entry_rec> entries;
};

struct st_checker {
    st_checker(st_check_report &r, const st_check_options &o) : report(r), opts(o) {}

    st_check_report &report;
    st_check_options opts;
    // A strict open needs only the first problem: checks stop adding then.
    bool first_only = false;
    // The listing needs only how many problems there are: each is counted
    // in `counted`, and neither it nor a copy of the names it mentions is
    // kept (an index of a million names that no shard holds made a million
    // lines and copies, more memory than its budget).
    bool count_only = false;
    std::size_t counted = 0;
    std::vector<st_check_shard_rec> shards;
    // Lines given so far per kind and tensor in the current group of checks,
    // and how many the cap left out.
    struct cap_count {
        int given = 0, left_out = 0;
    };
    // (kind, file, the tensor counted for; null for the file itself). The
    // tensor is the copy `names` holds of its text, so that two entries of
    // one name count as one.
    std::map<std::tuple<int, std::string, const std::string *>, cap_count> caps;
    // One copy per text of the names the caps counted or st_check_intern
    // gave; the keys view the copies.
    std::unordered_map<std::string_view, st_check_name_ref> names;
    // The last name the caps looked up in `names` and what they found: the
    // problems about one name come in a row, and its text is hashed once.
    st_check_name_ref last_named, last_found;

    bool done() const { return first_only && !report.problems.empty(); }
};

// st_check, but memory running out throws std::bad_alloc to the caller,
// which has its own way to say so (st_inspect's one line): where it ran out
// parsing a file's JSON (a shard's header, the index), the bad_alloc is an
// st_check_out_of_memory naming that file, since a hostile or huge one is
// where it runs out. A caller that only catches std::bad_alloc still
// catches it.
struct st_check_out_of_memory : std::bad_alloc {
    explicit st_check_out_of_memory(std::string p) : path(std::move(p)) {}
    std::string path;
};
st_check_report st_check_run(const char *path, const st_check_options &opts);

// One shared copy of a name for the problems of this check that name it
// (and are not about an entry, whose record holds its name).
const st_check_name_ref &st_check_intern(st_checker &c, std::string_view name);
// Adds one problem. tensor is null for a problem of the whole file; about
// names the tensor the cap counts it for (the problem's own when null).
void st_check_add(st_checker &c, st_check_kind kind, const std::string &file,
                  const st_check_name_ref &tensor, std::string text,
                  const st_check_name_ref &about = nullptr);
// Ends a group of checks (one shard's, the repeated names, the index): each
// kind the cap cut gets its line saying how many were left out.
void st_check_flush_caps(st_checker &c);
// A name quoted in a problem's text, shortened past the options' bound.
std::string st_check_name(const st_checker &c, std::string_view name);

// The header text read as strict JSON (RFC 8259) with containers nested at
// most max_depth deep, and with no \u escape that stands for a lone
// surrogate: false with the first place refused and what is refused there.
struct st_strict_json_error {
    std::size_t at = 0;
    std::string what;
};
bool st_strict_json(std::string_view text, int max_depth, st_strict_json_error &err);

// Every problem of one shard whose header view holds the whole tree (read
// without a visitor); path and file as collected. Records the shard for the
// model-wide checks.
void st_check_view(st_checker &c, const std::string &path, const std::string &file,
                   const st_header_view &view);
// The problems of one entry that the header view found sound: its members,
// their items, the dtype and the byte span. Items are judged by how they are
// written only in a header that is strict JSON (json_ok): in other text the
// lenient tree's numbers say nothing of what other readers would take.
void st_check_entry(st_checker &c, const std::string &path, const st_header_entry &e,
                    const st_check_name_ref &name, bool json_ok);
// Reads and checks the shard open on fd: a file that is no regular file, or
// too short for its length field, is a problem of that file.
void st_check_fd(st_checker &c, const std::string &path, const std::string &file, int fd,
                 st_header_view &view);
// What a strict open of the one shard at path would refuse, judged from fd,
// which is open on it (the descriptor of a model being opened: nothing is
// opened again, and a remote shard's header comes from the first bytes it
// keeps): at most one problem, its first, added to report, so that
// st_check_fail_first ends with the line that open would end with.
void st_check_shard_alone(st_check_report &report, const std::string &path, int fd,
                          st_header_view &view);
// The checks of a model directory once its n_shards shard files are
// checked: a directory without any, names repeated across shards, and the
// index file.
void st_check_dir(st_checker &c, const std::string &dir, std::size_t n_shards);
// Names held more than once across the recorded shards.
void st_check_repeats(st_checker &c);
// dir/model.safetensors.index.json, when there is one, against the recorded
// shards.
void st_check_index(st_checker &c, const std::string &dir);
// A strict open's end at its check's first problem, if any: the line
// "PATH: PROBLEM" or "PATH: tensor 'NAME' PROBLEM".
void st_check_fail_first(const st_check_report &report);
// The same for an index's text read elsewhere (a remote model's), path
// naming it in the problems.
void st_check_index_text(st_checker &c, const std::string &path, const std::string &text);
// Records a shard for the model-wide checks (st_check_view does it too).
void st_check_record(st_checker &c, const std::string &path, const std::string &file,
                     const st_header_view &view);

} // namespace st_internal
#pragma GCC visibility pop
