// The checker: every problem of a model directory or of one shard file, as
// values. It judges files, not this reader's defaults: a dtype of the format
// that only the default open refuses is no problem (it is counted in
// need_all_dtypes), while whatever no reader could load past, or the format's
// reference reader refuses, is one. A strict open (st_open_opts::strict)
// runs the same checks and refuses the model at the first problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Part of the library's interface: exported from a shared build, which
// hides everything else (see st.h).
#pragma GCC visibility push(default)

// What the format's reference reader refuses and this one takes: a header
// longer than this. The checker (and so a strict open) reports it, since
// such a file does not read the same everywhere, and the writer refuses to
// write one.
inline constexpr std::uint64_t ST_OTHERS_MAX_HEADER = 100000000;

struct st_check_problem {
    std::string file;      // the shard's path as collected, the index file's path, or the target
    // The tensor (or "__metadata__") the problem is about; null for a problem
    // of a whole file. The problems about one tensor share one copy of its
    // name, so that a long name with many problems costs its bytes once.
    std::shared_ptr<const std::string> tensor;
    std::string text;      // the problem, e.g. "data_offsets item 1 is not a non-negative integer (4.0)"
};

struct st_check_report {
    std::vector<st_check_problem> problems; // every problem, in a stable order
    int shards = 0;          // shard files checked
    int tensors = 0;         // tensor entries checked
    int need_all_dtypes = 0; // sound tensors whose dtype only an all_dtypes open registers
    int left_out = 0;        // problem lines the cap left out (each cap says how many of its own)
};

struct st_check_options {
    // Most lines of one kind of problem about one tensor of one file (for
    // instance tensors that overlap it); the rest are counted in one line
    // that follows them. 0 keeps every line.
    int max_lines_per_kind = 20;
    // Names quoted inside a problem's text longer than this are shown as
    // their first bytes and their length, so that one long name cannot make
    // every line that mentions it long. 0 keeps them whole.
    std::size_t max_name_bytes = 128;
};

// Checks the model directory (every "*.safetensors" entry, as st_open_dir
// collects them, and model.safetensors.index.json when there is one) or the
// one shard file at path. A problem of a file is reported and checking goes
// on; only a target that cannot be read at all, memory running out or a
// failing read end the process with the reader's one line (st_error in the
// throwing build). One descriptor is open at a time.
st_check_report st_check(const char *path, const st_check_options &opts = {});

// How a problem's text shows a name: the whole of it in single quotes, or,
// past max_bytes (when not 0), its first bytes (whole UTF-8 characters) in
// quotes, "...", and its length: 'abc...' (65535-byte name).
std::string st_check_quote(std::string_view name, std::size_t max_bytes);

#pragma GCC visibility pop
