// st_inspect run in-process under an operator new that fails after a given
// number of allocations: wherever memory runs out, the tool ends with one
// line and status 1, never an abort, naming the shard whose header it was
// reading.
#include "fixture.h"
#include "inspect.h"
#include "open_wrap.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <gtest/gtest.h>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

namespace {
long g_new_left = -1; // allocations that may still succeed; -1: no limit
long g_new_count = 0; // allocations made
} // namespace

void *operator new(std::size_t n) {
    if (g_new_left == 0) throw std::bad_alloc();
    if (g_new_left > 0) g_new_left--;
    g_new_count++;
    void *p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n) {
    return operator new(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept {
    return operator new(n, t);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}

namespace {

std::string entry(const std::string &name, const char *dtype, std::int64_t begin,
                  std::int64_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" +
           std::to_string(end - begin) + "],\"data_offsets\":[" + std::to_string(begin) + "," +
           std::to_string(end) + "]}";
}

// Runs the tool in a child with at most `limit` allocations (-1: any),
// output to /dev/null; returns its exit status, and in *count the
// allocations it made.
int run_limited(std::vector<std::string> args, long limit, std::string *err,
                long *count = nullptr) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return -2;
    scratch_dir io;
    const std::string err_path = io.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fd[0]);
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen(err_path.c_str(), "w", stderr) == nullptr)
            _exit(97);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        g_new_count = 0;
        g_new_left = limit;
        const int status = st_inspect_main(static_cast<int>(args.size()), argv.data());
        g_new_left = -1;
        const long made = g_new_count;
        if (write(pipe_fd[1], &made, sizeof made) != sizeof made) _exit(98);
        _exit(status);
    }
    close(pipe_fd[1]);
    long made = -1;
    if (read(pipe_fd[0], &made, sizeof made) != sizeof made) made = -1;
    close(pipe_fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (count != nullptr) *count = made;
    *err = slurp(err_path);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(InspectOutOfMemory, EveryAllocationThatFailsEndsInOneLine) {
    scratch_dir dir;
    std::string members, map;
    for (int i = 0; i < 3; i++) {
        members += (i ? "," : "") + entry("layer." + std::to_string(i) + ".w",
                                          i % 3 ? "F32" : "I64", 8 * i, 8 * i + 8);
        map += "\"layer." + std::to_string(i) + ".w\":\"a.safetensors\",";
    }
    write_file(dir.file("a.safetensors"),
               shard_bytes("{\"__metadata__\":{\"format\":\"pt\"}," + members + "}", pattern(24)));
    write_file(dir.file("b.safetensors"), shard_bytes("{" + entry("x", "U8", 0, 4) + "}", "abcd"));
    write_file(dir.file("model.safetensors.index.json"),
               "{\"weight_map\":{" + map + "\"x\":\"b.safetensors\"}}");
    for (const std::vector<std::string> &args : {std::vector<std::string>{"st_inspect", dir.path()},
                                                 {"st_inspect", "--json", "--verify", dir.path()},
                                                 {"st_inspect", "--check", dir.path()},
                                                 {"st_inspect", "--check", "--json", dir.path()}}) {
        std::string err;
        long total = 0;
        const int unlimited = run_limited(args, -1, &err, &total);
        ASSERT_EQ(unlimited, args[1] == "--check" ? 1 : 0) << err;
        ASSERT_GT(total, 10);
        // Every allocation from the first to the last fails in some run.
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (long k = 0; k < total; k++)
            EXPECT_EXIT(
                {
                    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(97);
                    g_new_left = k;
                    std::exit(st_inspect_main(static_cast<int>(args.size()), argv.data()));
                },
                testing::ExitedWithCode(1),
                // Inside a shard's header read, the line names that shard.
                "^st_inspect: (" + dir.path() + "/[ab]\\.safetensors: )?out of memory\n$")
                << args[1] << " k=" << k;
        EXPECT_EQ(run_limited(args, total, &err), unlimited) << args[1];
    }
}

// Memory that runs out while a shard's header is read is named by that
// shard, in the tool's one form of failure: every allocation of a listing
// fails in some run, and those inside a header read end with "st_inspect:
// PATH: out of memory" (the others with "st_inspect: out of memory"), for
// the first shard and for the second.
TEST(InspectOutOfMemory, ReadingAHeaderNamesTheShard) {
    scratch_dir dir;
    std::string members;
    for (int i = 0; i < 40; i++)
        members += "," + entry("w" + std::to_string(i), "F32", 4 * i, 4 * i + 4);
    const std::string header = "{\"__metadata__\":{\"format\":\"pt\"}" + members + "}";
    write_file(dir.file("a.safetensors"), shard_bytes(header, pattern(160)));
    write_file(dir.file("b.safetensors"), shard_bytes(header, pattern(160)));
    const std::vector<std::string> args = {"st_inspect", dir.path()};
    std::string err;
    long total = 0;
    ASSERT_EQ(run_limited(args, -1, &err, &total), 0) << err;
    std::map<std::string, int> lines;
    for (long k = 0; k < total; k++) {
        ASSERT_EQ(run_limited(args, k, &err), 1) << "k=" << k;
        lines[err]++;
    }
    const std::string shard_a = "st_inspect: " + dir.file("a.safetensors") + ": out of memory\n";
    const std::string shard_b = "st_inspect: " + dir.file("b.safetensors") + ": out of memory\n";
    for (const auto &[line, n] : lines)
        EXPECT_TRUE(line == "st_inspect: out of memory\n" || line == shard_a || line == shard_b)
            << n << " runs ended with: " << line;
    EXPECT_GT(lines[shard_a], 0);
    EXPECT_GT(lines[shard_b], 0);
}

} // namespace

// n one-byte entries "model.layers.I.weight", over [0, n): a header whose
// tree takes more than one of the JSON reader's large blocks.
static std::string layer_entries(int n) {
    std::string members;
    for (int i = 0; i < n; i++)
        members += (i ? "," : "") + entry("model.layers." + std::to_string(i) + ".weight", "U8", i,
                                          i + 1);
    return members;
}

// The JSON reader's tree of a large header cannot grow (its 4 MiB block
// refused, as under a memory limit): in the build that ends the process on
// a fatal error too, the tool ends with its own line naming the shard, not
// the parser's.
TEST(InspectOutOfMemory, AHeaderTreeThatCannotGrowNamesTheShard) {
    scratch_dir dir;
    const std::string members = layer_entries(40000);
    write_file(dir.file("a.safetensors"), shard_bytes("{" + entry("x", "U8", 0, 1) + "}", "x"));
    write_file(dir.file("b.safetensors"), shard_bytes("{" + members + "}", std::string(40000, 'x')));
    std::string err;
    ASSERT_EQ(run_limited({"st_inspect", dir.path()}, -1, &err), 0) << err;
    g_open.fail_aligned_from = 2 << 20;
    const int dir_status = run_limited({"st_inspect", dir.path()}, -1, &err);
    const std::string dir_err = err;
    const int file_status = run_limited({"st_inspect", "--json", dir.file("b.safetensors")}, -1, &err);
    const std::string file_err = err;
    // --check parses each header whole, through the checker.
    std::vector<std::pair<int, std::string>> checks;
    for (const std::string &target : {dir.path(), dir.file("b.safetensors")}) {
        const int status = run_limited({"st_inspect", "--check", target}, -1, &err);
        checks.emplace_back(status, err);
    }
    g_open = open_plan{};
    const std::string line = "st_inspect: " + dir.file("b.safetensors") + ": out of memory\n";
    EXPECT_EQ(dir_status, 1);
    EXPECT_EQ(dir_err, line);
    EXPECT_EQ(file_status, 1);
    EXPECT_EQ(file_err, line);
    for (const auto &[status, check_err] : checks) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(check_err, line);
    }
}

// The same header in a strict open, which checks each shard (and the index)
// as it opens it: the open ends with the reader's line naming the shard,
// not the JSON reader's line naming nothing (nor an exception past it).
TEST(InspectOutOfMemory, AStrictOpenNamesTheShardWhoseTreeCannotGrow) {
    scratch_dir dir;
    const std::string members = layer_entries(40000);
    write_file(dir.file("b.safetensors"), shard_bytes("{" + members + "}", std::string(40000, 'x')));
    EXPECT_EXIT(
        {
            g_open.fail_aligned_from = 2 << 20;
            st_model m;
            st_open_opts o;
            o.strict = true;
            st_open_dir(m, dir.path().c_str(), o);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1),
        "^" + dir.file("b.safetensors") + ": out of memory while opening the model\n$");
}

// An index whose tree cannot grow: the listing (which counts the index's
// problems) and --check name the index file.
TEST(InspectOutOfMemory, AnIndexTreeThatCannotGrowNamesTheIndex) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard_bytes("{" + entry("x", "U8", 0, 1) + "}", "x"));
    std::string map;
    for (int i = 0; i < 60000; i++)
        map += (i ? ",\"" : "\"") + std::string("model.layers.") + std::to_string(i) +
               ".weight\":\"a.safetensors\"";
    write_file(dir.file("model.safetensors.index.json"), "{\"weight_map\":{" + map + "}}");
    const std::string line =
        "st_inspect: " + dir.file("model.safetensors.index.json") + ": out of memory\n";
    for (const char *mode : {"--json", "--check"}) {
        std::string err;
        g_open.fail_aligned_from = 2 << 20;
        const int status = run_limited({"st_inspect", mode, dir.path()}, -1, &err);
        g_open = open_plan{};
        EXPECT_EQ(status, 1) << mode;
        EXPECT_EQ(err, line) << mode;
    }
}
