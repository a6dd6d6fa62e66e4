// st_inspect's parts: what they share. The tool is a library (so that tests
// can run it in-process) and a one-line main.
#pragma once

#include "st_reader/st_check.h"
#include "st_reader/st_header.h"
#include "st_reader/st_load.h"
#include "st_reader/st_stats.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A failure of the tool itself: main writes "st_inspect: <line>" and ends
// with status 1.
struct inspect_failure {
    std::string line;
};
// Memory ran out where the tool can name the file it was reading: main
// writes `line` as it is (made beforehand, escaped, "st_inspect: " first).
struct inspect_out_of_memory {
    std::string line;
};

// --- args.cpp
struct inspect_options {
    bool json = false, verify = false, check = false, help = false, version = false;
    bool stats = false;  // --stats: the figures of every listed tensor's values
    bool values = false; // --values with --check: NaN, infinities, all zeros
    bool filtered = false;
    bool all_problems = false; // --check: every line, without the cap per kind
    int threads = 0;     // -j N for --verify, --stats, --values: 0 is one per core
    bool direct = false; // --direct for --verify, --stats, --values
    std::string filter; // shell glob on names, as fnmatch
    std::string target; // DIR or FILE
};
extern const char inspect_usage[];
inspect_options inspect_parse_args(int argc, char **argv);

// --- output.cpp: standard output, every write checked, and standard error
// Where the run writes: out for what it prints, err_fd for its messages
// (st_inspect_run sets them).
void out_use(std::FILE *out, int err_fd);
void out_put(std::string_view s);
// Flushes standard output; a failure is a write error.
void out_flush();
// Flushes standard output and closes it when it is the process's own; a
// failure is a write error.
void out_finish();
// One message line on standard error (the newline is added); allocates
// nothing. A failure to write it is ignored: there is nowhere left to say so.
void err_line(std::string_view line);
// Text on standard error as it is (the progress line).
void err_put(std::string_view s);
bool err_is_terminal();
// Text for a table cell or a message line: controls and bytes that are not
// UTF-8 as \xHH.
std::string out_printable(std::string_view s);
// --- width.cpp
// Columns that code point cp takes on a terminal: 0 for combining marks and
// other characters drawn on the one before, 2 for wide (East Asian, emoji),
// else 1.
int out_char_columns(unsigned cp);
// Display width of out_printable's result, the sum of its characters' columns.
std::size_t out_columns(std::string_view s);
// A JSON string literal for any bytes; *lossy is set when a byte that is not
// part of valid UTF-8 had to become U+FFFD. Controls become \u escapes.
std::string out_json_string(std::string_view s, bool *lossy = nullptr);
std::string out_hex(std::string_view s);
// Sizes in binary units (B, KiB, MiB, ...), the tool's one system of units.
std::string out_human_size(std::int64_t n);
// "1 tensor", "2 tensors": n and the unit, plural unless n is one.
std::string out_count(std::int64_t n, std::string_view unit);
// printf into a string (at most 511 bytes).
std::string out_fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// --- shards.cpp: the model as the tool sees it
struct inspect_shard {
    std::string path; // as collected: "DIR/name", or FILE as given
    std::string file; // the name without its directory
    int fd = -1;
    bool too_short = false; // under 8 bytes: no header was read
    std::int64_t size = 0;
    st_header_view view;
    inspect_shard() = default;
    inspect_shard(const inspect_shard &) = delete;
    inspect_shard &operator=(const inspect_shard &) = delete;
    ~inspect_shard();
};
struct inspect_model {
    std::string target;
    bool is_dir = false;
    // A remote model (remote.cpp): its shards are sources, and its index
    // (when one named the shards) was fetched, not read from a directory.
    bool remote = false;
    std::string index_name, index_text;
    std::vector<std::unique_ptr<inspect_shard>> shards; // strcmp order of path
};
// Finds and reads every shard of DIR (or the one FILE). With strict set, a
// header problem ends the run as st_open_dir would end it; without, it stays
// in the view for --check. direct: the run reads through O_DIRECT, which
// takes a second descriptor per shard. Running out of memory while a
// shard's header is read fails naming that shard ("PATH: out of memory").
void inspect_load(inspect_model &m, const std::string &target, bool strict, bool direct = false);
// Reads one shard's header as inspect_load does: its fd when set (a remote
// shard's source), else the file at its path opened first.
void inspect_load_header(inspect_shard &s, bool strict);

// --- remote.cpp: URLs (http://, https://, s3://, hf://), where the tool is
// built with the remote library
bool inspect_is_url(const std::string &target);
// A reader's read line ("pread raw: ...") without the shard's name where a
// remote shard's line holds it ("pread raw: URL: HTTP 503 ..."), so that the
// name the tool puts in front of it is not said twice.
std::string inspect_read_line(const char *line, const std::string &path);
// inspect_load for a URL: every shard's first range fetched, its header
// read from it.
void inspect_load_url(inspect_model &m, const std::string &target, bool strict);
// --check of a remote model: the checker over its shards and its index.
st_check_report inspect_check_url(const inspect_model &m, const st_check_options &opts);

// One listed tensor.
struct inspect_row {
    const inspect_shard *shard;
    const st_header_entry *entry;
    bool overlaps; // shares data bytes with another tensor of its shard, listed or not
};
std::vector<inspect_row> inspect_rows(const inspect_model &m, const inspect_options &o);
bool inspect_loadable(const st_header_entry &e);
// Whether the byte span equals what the shape and dtype take (false for an
// unknown dtype).
bool inspect_span_matches(const st_header_entry &e);
std::string inspect_shape_text(const st_header_entry &e);

// Totals over listed tensors. Element counts are not tied to data sizes, so
// a hostile header can make their sum exceed int64: they stop at INT64_MAX.
struct inspect_dtype_total {
    int tensors = 0;
    std::int64_t numel = 0, nbytes = 0;
};
struct inspect_totals {
    std::map<std::string, inspect_dtype_total> by_dtype; // by the file's dtype text
    std::int64_t nbytes = 0, params = 0;
    int not_loadable = 0, mismatched = 0, overlapping = 0;
};
inspect_totals inspect_sum(const std::vector<inspect_row> &rows);
// a + b for non-negative sizes and counts, INT64_MAX past it.
std::int64_t inspect_sat_add(std::int64_t a, std::int64_t b);

// --- listing.cpp, json_listing.cpp
struct inspect_stats;
// Columns a listing adds after its own (--stats): header cells, and the
// cells of each listed row, right-aligned.
struct inspect_columns {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows; // rows[i]: the cells of listed row i
};
struct inspect_verified {
    bool done = false;
    int tensors = 0;
    std::int64_t bytes = 0;
    double seconds = 0;
};
// index_problems: how many places model.safetensors.index.json disagrees
// with the shards.
// extra: columns after the listing's own (--stats), or null.
void inspect_print_table(const inspect_model &m, const std::vector<inspect_row> &rows,
                         const inspect_options &o, std::size_t index_problems,
                         const inspect_columns *extra = nullptr);
// stats: the figures of the rows (--stats), or null.
void inspect_print_json(const inspect_model &m, const std::vector<inspect_row> &rows,
                        const inspect_verified &v, std::size_t index_problems,
                        const inspect_stats *stats = nullptr);

// --- check.cpp
// --check (with --verify, --json): prints what st_check finds; the status.
int inspect_check(const inspect_options &o);
// Prints the problems of a check (or "no problems: ..."); the status.
int inspect_check_print(const st_check_report &r, const inspect_options &o);
// Places where model.safetensors.index.json disagrees with the listed shards.
std::size_t inspect_index_problems(const inspect_model &m);

// --- verify.cpp: reading every byte of the listed tensors through the
// loader's pool (-j N, --direct), with a progress line on a terminal
// ("LABEL: 1.2 GiB of 4.0 GiB, 3.1 GiB/s"). scan reads the ranges as it
// likes: --verify with st_load_scan_ranges.
using inspect_scanner =
    std::function<void(std::span<const st_file_range> ranges, const st_load_opts &opts)>;
inspect_verified inspect_scan(const std::vector<inspect_row> &rows, const inspect_options &o,
                              const char *label, const inspect_scanner &scan);
inspect_verified inspect_verify(const std::vector<inspect_row> &rows, const inspect_options &o);

// --- stats.cpp, stats_columns.cpp: --stats and --check --values
// The figures of every listed row, in row order (read as --verify reads).
struct inspect_stats {
    inspect_verified read;
    std::vector<st_stats> of; // of[i]: rows[i]
};
inspect_stats inspect_stats_scan(const std::vector<inspect_row> &rows, const inspect_options &o);
// One problem per row whose values hold NaN or infinities, or are all zero.
void inspect_check_values(const std::vector<inspect_row> &rows, const inspect_stats &s,
                          std::vector<st_check_problem> &out);
// The listing's columns of the figures: MIN, MAX, MEAN, STD, and NAN, +INF,
// -INF where any row has one; lines for the summary after the table.
inspect_columns inspect_stats_columns(const inspect_stats &s);
std::string inspect_stats_summary(const inspect_stats &s);
// The "stats" member of a tensor in --json.
std::string inspect_stats_json(const st_stats &s);

// --- inspect.cpp
// The whole tool: its exit status. Reader failures, which end the process in
// the default build, arrive here as st_error in the throwing build and end
// the run with the same line and status 1.
int st_inspect_main(int argc, char **argv);
// The same run printing to out (flushed, not closed) and writing its
// messages to err_fd: for running the tool in-process.
int st_inspect_run(int argc, char **argv, std::FILE *out, int err_fd);
