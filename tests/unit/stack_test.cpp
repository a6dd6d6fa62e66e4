// A thread with exactly ST_OPEN_STACK bytes of stack opens the deepest
// header the reader accepts: J_MAX_DEPTH containers, with the longest kept
// string at the bottom (the decoder's buffer then sits below every frame of
// the recursion), in arrays and in objects with keys and strings on every
// level.
#include "st_reader/st.h"
#include "fixture.h"
#include "json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string>

using namespace st_internal;

namespace {

std::string repeat(const std::string &unit, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += unit;
    return s;
}

struct open_job {
    std::string dir;
    int n_tensors = -1;
};

void *open_on_thread(void *arg) {
    auto *job = static_cast<open_job *>(arg);
    st_model m;
    st_open_dir(m, job->dir.c_str());
    job->n_tensors = m.n_tensors;
    return nullptr;
}

TEST(Stack, TheDeepestHeaderOpensOnAThreadWithTheStatedStack) {
    // The root object is the first container; the metadata value holds the
    // other J_MAX_DEPTH - 1.
    const std::string tensor =
        R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"__metadata__":)";
    const std::string longest(J_STR_MAX, 'x');
    const int inner = J_MAX_DEPTH - 1;
    const std::string headers[] = {
        tensor + repeat("[", inner) + "\"" + longest + "\"" + repeat("]", inner) + "}",
        tensor + repeat(R"({"key\n":"value\u00e9","k":)", inner - 1) + "{\"" + longest + "\":\"" +
            longest + "\"}" + repeat("}", inner - 1) + "}",
    };
    for (const std::string &header : headers) {
        scratch_dir dir;
        write_file(dir.file("m.safetensors"), shard_bytes(header, "x"));
        open_job job{dir.path()};
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, ST_OPEN_STACK), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, open_on_thread, &job), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(job.n_tensors, 1) << header.size() << "-byte header";
    }
}

} // namespace
