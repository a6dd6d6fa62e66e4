// What may run at once on one opened model: lookups and reads (st_find,
// st_read_raw, st_read_range, st_pread_full) from any number of threads. Built into st_thread_tests, which CI also runs under
// ThreadSanitizer.
#include "fixture.h"
#include "st_reader/st.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Concurrency, LookupsAndReadsOfOneModelFromManyThreads) {
    scratch_dir dir;
    constexpr int n = 16, len = 300;
    std::string header = "{", data;
    for (int i = 0; i < n; i++) {
        const std::string name = "t" + std::to_string(i);
        header += (i ? "," : "") + std::string("\"") + name + R"(":{"dtype":"U8","shape":[)" +
                  std::to_string(len) + R"(],"data_offsets":[)" + std::to_string(i * len) + "," +
                  std::to_string((i + 1) * len) + "]}";
        data += pattern(len, 7, static_cast<unsigned>(i));
    }
    header += "}";
    write_file(dir.file("m.safetensors"), shard_bytes(header, data));
    st_model m;
    st_open_dir(m, dir.path().c_str());

    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; k++) {
        threads.emplace_back([&, k] {
            std::string buf(len, '\0');
            for (int round = 0; round < 20; round++) {
                const int i = (k + round) % n;
                const std::string name = "t" + std::to_string(i);
                const st_tensor *t = st_find(m, name.c_str());
                if (t == nullptr || t->nbytes != len) {
                    bad[k]++;
                    continue;
                }
                const std::string want = pattern(len, 7, static_cast<unsigned>(i));
                st_read_raw(m, name.c_str(), buf.data());
                if (buf != want) bad[k]++;
                // A range, and the descriptor read directly, at offsets of their own.
                const int at = (k * 37 + round) % (len - 10);
                std::string part(10, '\0');
                st_read_range(m, name.c_str(), at, 10, part.data());
                if (part != want.substr(static_cast<std::size_t>(at), 10)) bad[k]++;
                st_pread_full(t->fd, part.data(), 10, t->offset + len - 10, "pread raw");
                if (part != want.substr(len - 10)) bad[k]++;
                if (st_find(m, "absent") != nullptr) bad[k]++;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (int k = 0; k < 8; k++) EXPECT_EQ(bad[k], 0) << "thread " << k;
}

} // namespace
