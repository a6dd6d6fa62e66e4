// Helpers shared by the unit tests: scratch directories, shard files built in
// code, and control over the wrapped pread.
#pragma once

#include "st_reader/st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <ostream>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Names print as their text when a check fails.
inline std::ostream &operator<<(std::ostream &os, const st_name &n) {
    return os << '"' << std::string_view(n) << '"';
}

// A fresh directory under the system's temporary directory (or under
// parent), removed with everything in it when the object goes.
class scratch_dir {
  public:
    scratch_dir();
    explicit scratch_dir(const std::string &parent);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// The bytes of one shard: the 8-byte little-endian length, then the header
// text, then the data.
std::string shard_bytes(std::uint64_t hlen, std::string_view header, std::string_view data);
inline std::string shard_bytes(std::string_view header, std::string_view data = {}) {
    return shard_bytes(header.size(), header, data);
}
void write_file(const std::string &path, std::string_view bytes);

// data[i] = (i * mul + add) mod 256, a pattern that shows misplaced bytes.
std::string pattern(std::size_t n, unsigned mul = 7, unsigned add = 3);

// How the wrapped pread of the test binary behaves; every call is logged.
struct pread_call {
    std::size_t ask;
    off_t off;
};
struct pread_plan {
    std::size_t max_piece = 0; // when nonzero, no call returns more than this
    int eintr_first = 0;       // this many calls fail with EINTR first
    int fail_after = -1;       // when >= 0, the call after this many fails with EIO
    // When set, runs once, inside the next call, before it reads: a test's
    // way to act while the reader is in the middle of a read.
    std::function<void()> on_call;
    // When >= 0, calls on this descriptor fail with EINVAL (as O_DIRECT
    // reads do on a file system that wants another alignment) once
    // refuse_after of them have gone through; refuse_fd_calls counts every
    // call made on it.
    int refuse_fd = -1;
    int refuse_after = 0;
    int refuse_fd_calls = 0;
    std::vector<pread_call> log;
};
extern pread_plan g_pread;
// Resets g_pread to plain pass-through on construction and destruction.
struct pread_scope {
    pread_scope() { g_pread = pread_plan{}; }
    ~pread_scope() { g_pread = pread_plan{}; }
};

// Runs argv[0] with the given arguments in cwd, standard output and error
// collected. With remove_cwd the child deletes its own working directory
// first, so that nothing can be created in it, whoever runs it.
struct run_result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out, err;
};
run_result run(const std::vector<std::string> &argv, const std::string &cwd = ".",
               bool remove_cwd = false);
std::string slurp(const std::string &path);
// text with every "@" replaced by dir: expected lines that name a scratch
// directory.
std::string at_dir(const std::string &text, const std::string &dir);

// Pages of [off, off + len) of a file that are in the page cache.
int cached_pages(const std::string &path, std::int64_t off, std::int64_t len);
// Written out and dropped from the page cache, so that what a load leaves
// there shows which descriptor it read through.
void drop_cache(const std::string &path);

// A directory whose file system takes O_DIRECT, tried in order: the build
// tree, where the tests run, then /var/tmp and the home directory (a tmpfs
// /tmp refuses it). Empty when none does.
const std::string &direct_parent();

// Without such a directory the O_DIRECT tests cannot run, and then nothing
// checks that direct loads bypass the page cache: they say so in the test
// output, and with ST_TEST_REQUIRE_O_DIRECT set (CI) they fail instead.
#define ST_NEED_O_DIRECT()                                                                         \
    do {                                                                                           \
        if (direct_parent().empty()) {                                                             \
            const char *why = "no directory tried (the build tree, /var/tmp, $HOME) is on a file " \
                              "system that takes O_DIRECT";                                        \
            if (std::getenv("ST_TEST_REQUIRE_O_DIRECT") != nullptr) FAIL() << why;                 \
            GTEST_SKIP() << why << ": the O_DIRECT checks did not run";                            \
        }                                                                                          \
    } while (0)

// How a loader test reads: its threads, piece size and read mode.
struct load_case {
    int threads;
    std::int64_t piece;
    bool direct;
};
// Printed as the test's name says it, not as the bytes of the record.
void PrintTo(const load_case &c, std::ostream *os);
