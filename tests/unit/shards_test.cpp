// Listing a model directory's shard files: which entries count, their order,
// and a listing that fails, for the lister and for its users.
#include "expect_fatal.h"
#include "fixture.h"
#include "readdir_wrap.h"
#include "st/st_shards.h"
#include "st_reader/st.h"
#include "st_reader/st_check.h"

#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using st_internal::st_is_shard_name;
using st_internal::st_list_shards;

struct readdir_fails {
    explicit readdir_fails(int after) { g_readdir_fail_after = after; }
    ~readdir_fails() { g_readdir_fail_after = -1; }
};

std::string u8_shard() {
    return shard_bytes(R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", "x");
}

TEST(ShardName, IsSafetensorsAfterTheLastDot) {
    const struct {
        const char *name;
        bool shard;
    } cases[] = {
        {"model.safetensors", true},  {"a.b.safetensors", true},  {".safetensors", true},
        {"model.safetensors.bak", false}, {"model.SAFETENSORS", false}, {"safetensors", false},
        {"model.safetensor", false},  {"model_safetensors", false}, {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(st_is_shard_name(c.name), c.shard) << '"' << c.name << '"';
}

TEST(ListShards, GivesTheShardNamesInStrcmpOrder) {
    scratch_dir dir;
    for (const char *name : {"b.safetensors", "B.safetensors", "a-2.safetensors", "a.safetensors",
                             "notes.txt", "c.safetensors.part"})
        write_file(dir.file(name), "");
    // A directory named like a shard is listed: st_open_dir then fails on it.
    ASSERT_EQ(mkdir(dir.file("d.safetensors").c_str(), 0700), 0);
    std::vector<std::string> names{"left over"};
    ASSERT_EQ(st_list_shards(dir.path().c_str(), names), 0);
    EXPECT_THAT(names, testing::ElementsAre("B.safetensors", "a-2.safetensors", "a.safetensors",
                                            "b.safetensors", "d.safetensors"));
}

TEST(ListShards, SaysWhyADirectoryCannotBeOpened) {
    scratch_dir dir;
    std::vector<std::string> names{"left over"};
    EXPECT_EQ(st_list_shards(dir.file("missing").c_str(), names), ENOENT);
    EXPECT_TRUE(names.empty());
    write_file(dir.file("file"), "");
    EXPECT_EQ(st_list_shards(dir.file("file").c_str(), names), ENOTDIR);
    EXPECT_TRUE(names.empty());
}

// A readdir that fails after some entries: no user of the listing may take
// the entries it saw as the whole directory.
TEST(ListShards, SaysThatReaddirFailed) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), u8_shard());
    write_file(dir.file("b.safetensors"), u8_shard());
    std::vector<std::string> names;
    {
        const readdir_fails fail(2);
        EXPECT_EQ(st_list_shards(dir.path().c_str(), names), EIO);
    }
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(st_list_shards(dir.path().c_str(), names), 0);
    EXPECT_EQ(names.size(), 2u);
}

TEST(ListShards, OpenDirFailsWhenReaddirFails) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), u8_shard());
    write_file(dir.file("b.safetensors"), u8_shard());
    const readdir_fails fail(2);
    st_model m;
    EXPECT_FATAL(st_open_dir(m, dir.path().c_str()), dir.path() + ": Input/output error\n");
}

TEST(ListShards, CheckFailsWhenReaddirFails) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), u8_shard());
    const readdir_fails fail(1);
    EXPECT_FATAL(st_check(dir.path().c_str()), dir.path() + ": Input/output error\n");
}

} // namespace
