// st_inspect run in-process, linked with the reader whose fatal errors throw
// st_error: every reader failure is the line the default build prints, and
// status 1. The same binary wraps open, to act as a file system that refuses
// O_DIRECT.
#include "fixture.h"
#include "inspect.h"
#include "open_wrap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(ST_FATAL_THROWS, "these tests run the tool against the throwing reader");

namespace {

run_result run_inproc(std::vector<std::string> args) {
    scratch_dir io;
    std::FILE *out = std::fopen(io.file("out").c_str(), "w");
    const int err = open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out == nullptr || err < 0) throw std::runtime_error("cannot create the run's files");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    run_result r;
    r.status = st_inspect_run(static_cast<int>(args.size()), argv.data(), out, err);
    std::fclose(out);
    close(err);
    r.out = slurp(io.file("out"));
    r.err = slurp(io.file("err"));
    return r;
}

std::string u8(const std::string &name, int begin, int end) {
    return "\"" + name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(end - begin) +
           "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

TEST(InspectThrowingReader, EveryReaderFailureIsTheDefaultBuildsLine) {
    const struct {
        const char *what;
        std::vector<std::string> options;
        void (*make)(const scratch_dir &);
    } cases[] = {
        {"malformed entry",
         {},
         [](const scratch_dir &d) {
             write_file(d.file("x.safetensors"), shard_bytes("{\"a\xC2\x85\":{\"dtype\":\"U8\"}}"));
         }},
        {"header length past the file",
         {"--json"},
         [](const scratch_dir &d) {
             write_file(d.file("x.safetensors"), shard_bytes(99, "{}", ""));
         }},
        {"data past the file",
         {"--verify"},
         [](const scratch_dir &d) {
             write_file(d.file("x.safetensors"), shard_bytes("{" + u8("a", 0, 9) + "}", "abcd"));
         }},
        {"file shorter than its length field",
         {},
         [](const scratch_dir &d) { write_file(d.file("x.safetensors"), "\x01\x02"); }},
        {"directory named as a shard",
         {},
         [](const scratch_dir &d) { mkdir(d.file("x.safetensors").c_str(), 0755); }},
        // --check reports a FIFO named as a shard, or an index that is a
        // directory, as a problem of that file and goes on; the listing
        // fails on the FIFO with the reader's line.
        {"FIFO named as a shard",
         {},
         [](const scratch_dir &d) { mkfifo(d.file("x.safetensors").c_str(), 0644); }},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        c.make(dir);
        std::vector<std::string> args = {"st_inspect"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.path());
        const run_result in = run_inproc(args);
        args[0] = ST_INSPECT;
        const run_result program = run(args);
        EXPECT_EQ(program.status, 1) << c.what;
        EXPECT_EQ(in.status, 1) << c.what;
        EXPECT_EQ(in.err, program.err) << c.what;
        EXPECT_EQ(in.out, program.out) << c.what;
        // One line, and not one of the tool's own; the reader's read lines
        // with the shard in front of them.
        EXPECT_THAT(in.err, testing::MatchesRegex("[^\n]+\n")) << c.what;
        EXPECT_THAT(in.err, testing::Not(testing::StartsWith("st_inspect: "))) << c.what;
        EXPECT_THAT(in.err, testing::StartsWith(dir.file("x.safetensors") + ": ")) << c.what;
    }

    // The line itself, names escaped by the reader and not escaped twice.
    scratch_dir dir;
    cases[0].make(dir);
    EXPECT_EQ(run_inproc({"st_inspect", dir.path()}).err,
              dir.file("x.safetensors") +
                  ": tensor 'a\\xC2\\x85' has malformed dtype/data_offsets/shape\n");
}

struct two_shards {
    scratch_dir dir;
    two_shards() {
        write_file(dir.file("a.safetensors"), shard_bytes("{" + u8("x", 0, 4) + "}", "abcd"));
        write_file(dir.file("b.safetensors"), shard_bytes("{" + u8("y", 0, 3) + "}", "efg"));
    }
};

// The JSON reader's tree of a large header cannot grow (a 4 MiB block
// refused, as under a memory limit): the run ends with the tool's line
// naming the shard, not the parser's own, whichever shard it is.
TEST(InspectThrowingReader, MemoryRunningOutInAHeaderNamesTheShard) {
    scratch_dir dir;
    std::string members;
    for (int i = 0; i < 40000; i++)
        members += (i ? "," : "") + u8("model.layers." + std::to_string(i) + ".weight", i, i + 1);
    write_file(dir.file("a.safetensors"), shard_bytes("{" + u8("x", 0, 1) + "}", "x"));
    write_file(dir.file("b.safetensors"), shard_bytes("{" + members + "}", std::string(40000, 'x')));
    g_open = open_plan{};
    g_open.fail_aligned_from = 2 << 20;
    const run_result dir_run = run_inproc({"st_inspect", dir.path()});
    const run_result file_run = run_inproc({"st_inspect", "--json", dir.file("b.safetensors")});
    g_open = open_plan{};
    EXPECT_EQ(dir_run.status, 1);
    EXPECT_EQ(dir_run.err, "st_inspect: " + dir.file("b.safetensors") + ": out of memory\n");
    EXPECT_EQ(file_run.status, 1);
    EXPECT_EQ(file_run.err, "st_inspect: " + dir.file("b.safetensors") + ": out of memory\n");
    // With the blocks there, the same model lists.
    EXPECT_EQ(run_inproc({"st_inspect", dir.path()}).status, 0);
}

TEST(InspectDirect, AFileSystemThatRefusesODirectIsSaidOnce) {
    // Both ways a file system says it has no direct I/O.
    for (const int refusal : {EINVAL, EOPNOTSUPP}) {
        two_shards m;
        g_open = open_plan{};
        g_open.refuse_direct = true;
        g_open.direct_errno = refusal;
        const run_result r =
            run_inproc({"st_inspect", "--verify", "--direct", "-j", "2", m.dir.path()});
        const int asked = g_open.direct_asked;
        g_open = open_plan{};
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(asked, 2); // both shards were tried
        EXPECT_EQ(r.err, "st_inspect: --direct: " + m.dir.file("a.safetensors") + ": " +
                             std::strerror(refusal) +
                             "; shards that refuse O_DIRECT are read through the page cache\n");
        EXPECT_THAT(r.out, testing::HasSubstr("\nverified: 2 tensors, 7 bytes (7 B) in "));
    }
}

TEST(InspectDirect, SilentWhereODirectIsTaken) {
    two_shards m;
    g_open = open_plan{};
    const run_result r = run_inproc({"st_inspect", "--verify", "--direct", m.dir.path()});
    EXPECT_EQ(g_open.direct_asked, 2);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, testing::HasSubstr("\nverified: 2 tensors, 7 bytes (7 B) in "));
    // Without --direct no descriptor asks for it.
    g_open = open_plan{};
    EXPECT_EQ(run_inproc({"st_inspect", "--verify", m.dir.path()}).status, 0);
    EXPECT_EQ(g_open.direct_asked, 0);
}

TEST(InspectVerify, ProgressOnATerminalInBinaryUnits) {
    // Standard error a terminal: the pseudo-terminal's other end sees the
    // progress line, its sizes and its rate in one system of units; --stats
    // reads as --verify does, under its own label.
    two_shards m;
    for (const char *option : {"--verify", "--stats"}) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int term = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(term, 0);
        scratch_dir io;
        std::FILE *out = std::fopen(io.file("out").c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::string arg0 = "st_inspect", arg1 = option, arg2 = m.dir.path();
        char *argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        EXPECT_EQ(st_inspect_run(3, argv, out, term), 0);
        std::fclose(out);
        // All of it is in the terminal's buffer by now: read until it is empty.
        ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
        std::string seen;
        char buf[512];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            seen.append(buf, static_cast<std::size_t>(n));
        close(term);
        close(master);
        EXPECT_THAT(seen, testing::MatchesRegex("\r\033\\[K" + std::string(option).substr(2) +
                                                ": 7 B of 7 B, "
                                                "([0-9]+ B|[0-9]+\\.[0-9] [KMGTPE]iB)/s\r\033\\[K"))
            << option;
    }
}

} // namespace
