#include "fixture.h"
#include "st_reader/st.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using testing::ExitedWithCode;

namespace {

// prefix followed by k. (Built by appending: g++ 12 at -O3 warns falsely on
// "literal" + std::string.)
std::string numbered(const char *prefix, int k) {
    std::string s = prefix;
    s += std::to_string(k);
    return s;
}

// A record for st_append, which copies the name: `name` need only live until
// that call returns (a temporary of the same full expression does).
st_tensor tensor(const std::string &name, std::int64_t offset = 0, std::int64_t nbytes = 0) {
    st_tensor t;
    t.name = {name.c_str(), name.size()};
    t.fd = -1;
    t.offset = offset;
    t.nbytes = nbytes;
    t.dtype = ST_BYTE;
    t.numel = nbytes;
    return t;
}

// The first names "<prefix><k>" whose hash falls into `slot` of `cap` slots.
std::vector<std::string> names_in_slot(std::uint64_t slot, std::uint64_t cap, int count) {
    std::vector<std::string> out;
    for (int k = 0; static_cast<int>(out.size()) < count; k++) {
        std::string name = numbered("n", k);
        if ((st_hash(name.c_str()) & (cap - 1)) == slot) out.push_back(name);
    }
    return out;
}

TEST(Hash, SeededFnv1a) {
    EXPECT_EQ(st_hash(""), 0x14650fb0739d0383ULL);
    EXPECT_EQ(st_hash("t"), 0x44bd9fd473cdbcb5ULL);
    // One more step by hand: ("t" ^ 'u') * prime.
    EXPECT_EQ(st_hash("tu"), (0x44bd9fd473cdbcb5ULL ^ 'u') * 0x100000001b3ULL);
    // Bytes are taken unsigned.
    EXPECT_EQ(st_hash("\xff"), (0x14650fb0739d0383ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(Model, InitGivesEmptyTableOf4096) {
    st_model m;
    st_init(m);
    EXPECT_EQ(m.n_tensors, 0);
    EXPECT_EQ(m.cap_tensors, ST_INIT_TENSORS);
    EXPECT_EQ(m.n_shards, 0);
    EXPECT_EQ(m.index, nullptr);
    EXPECT_EQ(m.index_cap, 0);
    EXPECT_EQ(m.tensors[4095].name, "");
    EXPECT_EQ(m.tensors[4095].nbytes, 0);
}

TEST(Model, OneTensorSitsInSlotOneOfTwo) {
    st_model m;
    st_init(m);
    st_append(m, tensor("t"));
    st_build_index(m);
    ASSERT_EQ(m.index_cap, 2);
    EXPECT_EQ(m.index[0].pos, -1);
    EXPECT_EQ(m.index[1].pos, 0);
    EXPECT_EQ(m.index[1].tag, 0x44bd9fd4u); // the high half of the hash of "t"
    EXPECT_EQ(st_find(m, "t"), &m.tensors[0]);
    EXPECT_EQ(st_find(m, "u"), nullptr);
}

TEST(Model, IndexCapacityIsPowerOfTwoAtLeastTwiceTheCount) {
    for (int n : {0, 1, 2, 3, 4, 5, 1000}) {
        st_model m;
        st_init(m);
        for (int i = 0; i < n; i++) st_append(m, tensor(numbered("x", i)));
        st_build_index(m);
        const int want = n == 0 ? 1 : n <= 1 ? 2 : n <= 2 ? 4 : n <= 4 ? 8 : n <= 5 ? 16 : 2048;
        EXPECT_EQ(m.index_cap, want) << n << " tensors";
        int filled = 0;
        for (int s = 0; s < m.index_cap; s++) filled += m.index[s].pos >= 0;
        EXPECT_EQ(filled, n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(st_find(m, (numbered("x", i)).c_str()), &m.tensors[i]);
    }
}

TEST(Model, CollisionsWrapFromLastSlotToSlotZero) {
    // Two names hashing to slot 3 of 4: the second wraps round to slot 0.
    const auto names = names_in_slot(3, 4, 2);
    st_model m;
    st_init(m);
    st_append(m, tensor(names[0]));
    st_append(m, tensor(names[1]));
    st_build_index(m);
    ASSERT_EQ(m.index_cap, 4);
    EXPECT_EQ(m.index[3].pos, 0);
    EXPECT_EQ(m.index[0].pos, 1);
    EXPECT_EQ(st_find(m, names[0].c_str()), &m.tensors[0]);
    EXPECT_EQ(st_find(m, names[1].c_str()), &m.tensors[1]);
}

TEST(Model, MissProbesPastCollidingNames) {
    const auto names = names_in_slot(1, 8, 4); // three present, the fourth missing
    st_model m;
    st_init(m);
    for (int i = 0; i < 3; i++) st_append(m, tensor(names[i]));
    st_build_index(m);
    ASSERT_EQ(m.index_cap, 8);
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.index[1 + i].pos, i);
    EXPECT_EQ(st_find(m, names[3].c_str()), nullptr);
}

TEST(Model, EqualNamesFindTheFirstRegistered) {
    st_model m;
    st_init(m);
    st_append(m, tensor("w", 10));
    st_append(m, tensor("other"));
    st_append(m, tensor("w", 20));
    const st_tensor *before = st_find(m, "w"); // table walk
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->offset, 10);
    st_build_index(m);
    const st_tensor *after = st_find(m, "w"); // index probe
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->offset, 10);
    int slots_for_w = 0;
    for (int s = 0; s < m.index_cap; s++) slots_for_w += m.index[s].pos == 0 || m.index[s].pos == 2;
    EXPECT_EQ(slots_for_w, 2);
}

TEST(Model, Tensor4097DoublesTheTableKeepingEntries) {
    st_model m;
    st_init(m);
    for (int i = 0; i < ST_INIT_TENSORS; i++) st_append(m, tensor(numbered("t", i), i));
    EXPECT_EQ(m.cap_tensors, 4096);
    st_append(m, tensor("last", 4096));
    EXPECT_EQ(m.cap_tensors, 8192);
    ASSERT_EQ(m.n_tensors, 4097);
    for (int i = 0; i < ST_INIT_TENSORS; i++) {
        ASSERT_EQ(m.tensors[i].name, numbered("t", i));
        ASSERT_EQ(m.tensors[i].offset, i);
    }
    EXPECT_EQ(m.tensors[4096].name, "last");
    st_build_index(m);
    EXPECT_EQ(m.index_cap, 16384);
    EXPECT_EQ(st_find(m, "t4095")->offset, 4095);
}

TEST(Model, ZeroByteTensorMakesNoReadCall) {
    pread_scope scope;
    st_model m;
    st_init(m);
    st_append(m, tensor("empty", 1 << 20, 0));
    st_build_index(m);
    char c = 'x';
    st_read_raw(m, "empty", &c);
    EXPECT_TRUE(g_pread.log.empty());
    EXPECT_EQ(c, 'x');
}

TEST(ModelDeathTest, EmptyModelHasOneEmptySlotAndNoTensor) {
    st_model m;
    st_init(m);
    st_build_index(m);
    ASSERT_EQ(m.index_cap, 1);
    EXPECT_EQ(m.index[0].pos, -1);
    char c;
    EXPECT_EXIT(st_read_raw(m, "model.embed.weight", &c), ExitedWithCode(1),
                testing::Eq("missing tensor: model.embed.weight\n"));
    EXPECT_EXIT(st_read_raw(m, "", &c), ExitedWithCode(1), testing::Eq("missing tensor: \n"));
}

TEST(ModelDeathTest, MissingNameBeforeIndexIsBuilt) {
    st_model m;
    st_init(m);
    st_append(m, tensor("a"));
    char c;
    EXPECT_EXIT(st_read_raw(m, "b", &c), ExitedWithCode(1), testing::Eq("missing tensor: b\n"));
}

TEST(Model, CloseReleasesDescriptorsAndLeavesRecordReusable) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"),
               shard_bytes(R"({"x":{"dtype":"U8","shape":[3],"data_offsets":[0,3]}})", "abc"));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    ASSERT_EQ(m.n_shards, 1);
    const int fd = m.fds[0];
    // Opened as a direct load opens it, so that there is one to close.
    const int dfd = st_direct_fd(m, 0);
    EXPECT_EQ(dfd, m.direct_fds[0]);
    st_close(m);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    if (dfd >= 0) {
        EXPECT_EQ(fcntl(dfd, F_GETFD), -1);
    }
    EXPECT_EQ(m.n_shards, 0);
    EXPECT_EQ(m.n_tensors, 0);
    EXPECT_EQ(m.cap_tensors, 0);
    EXPECT_EQ(m.tensors, nullptr);
    EXPECT_EQ(m.index, nullptr);
    EXPECT_EQ(m.paths[0], "");

    // The same record opens again and reads as before.
    st_open_dir(m, dir.path().c_str());
    char out[3];
    st_read_raw(m, "x", out);
    EXPECT_EQ(std::string(out, 3), "abc");
}

TEST(Model, ReopeningReleasesTheFirstModel) {
    scratch_dir dir;
    write_file(dir.file("a.safetensors"), shard_bytes("{}"));
    st_model m;
    st_open_dir(m, dir.path().c_str());
    const int fd = m.fds[0];
    st_open_dir(m, dir.path().c_str());
    EXPECT_EQ(m.n_shards, 1);
    // The first descriptor was closed before the second open, which reuses it.
    EXPECT_EQ(m.fds[0], fd);
}

} // namespace
