// Remote models against real servers on 127.0.0.1 (nginx over HTTP and
// HTTPS, moto for S3, the fault proxy before them): the same tensors and
// bytes as the local files, the requests an open costs, and every fault
// ending in the exact bytes or one line naming the URL.
#include "remote_env.h"

#include "st_reader/st_load.h"
#include "st_reader/st_remote.h"

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

remote_state g_state;
bool g_up = false;

// The model every test reads: three shards of every kind of dtype, the
// second large enough that a fault at byte 1000 falls inside its ranges.
const std::vector<std::vector<tensor_spec>> k_shards = {
    {{"a.f32", "F32", {64, 33}, 4}, {"a.bf16", "BF16", {17}, 2}, {"a.u8", "U8", {1000}, 1}},
    {{"b.f16", "F16", {300, 40}, 2}, {"b.i64", "I64", {50}, 8}, {"b.bool", "BOOL", {7}, 1}},
    {{"c.f64", "F64", {3, 5, 7}, 8}, {"c.i8", "I8", {2}, 1}, {"c.scalar", "F32", {}, 4}},
};

std::string shard_file(std::size_t i) {
    return "model-0000" + std::to_string(i + 1) + "-of-00003.safetensors";
}

// Writes the model (shards and index) into dir; `pad` lengthens each header.
void write_model(const std::string &dir, std::size_t pad = 0) {
    std::map<std::string, std::string> map;
    for (std::size_t i = 0; i < k_shards.size(); i++) {
        write_bytes(dir + "/" + shard_file(i), make_shard(k_shards[i], static_cast<unsigned>(i), pad));
        for (const tensor_spec &t : k_shards[i]) map[t.name] = shard_file(i);
    }
    write_bytes(dir + "/model.safetensors.index.json", make_index(map));
}

st_open_opts all_dtypes() {
    st_open_opts o;
    o.all_dtypes = true;
    return o;
}

// Small ranges, so that one tensor takes several requests; quick retries;
// a stalled transfer given up after a second without progress.
st_remote_opts test_opts() {
    st_remote_opts o;
    o.range = 4096;
    o.concurrency = 4;
    o.backoff_ms = 10;
    o.backoff_max_ms = 50;
    o.low_speed_time_s = 1;
    o.connect_timeout_ms = 5000;
    o.ca_bundle = g_state.ca;
    return o;
}

std::vector<unsigned char> load_all(const st_model &m) {
    std::vector<unsigned char> out(static_cast<std::size_t>(st_load_total(m)));
    st_load_opts lo;
    lo.piece = 4096;
    st_load_all(m, out.data(), lo);
    return out;
}

// The same table as the local model: names, dtypes, shapes, offsets, sizes.
void expect_same_table(const st_model &local, const st_model &remote) {
    ASSERT_EQ(local.n_tensors, remote.n_tensors);
    for (int i = 0; i < local.n_tensors; i++) {
        const st_tensor &a = local.tensors[i], &b = remote.tensors[i];
        EXPECT_EQ(std::string_view(a.name), std::string_view(b.name));
        EXPECT_EQ(a.format_dtype, b.format_dtype);
        EXPECT_EQ(a.offset, b.offset);
        EXPECT_EQ(a.nbytes, b.nbytes);
        const auto sa = st_shape(a), sb = st_shape(b);
        EXPECT_EQ(std::vector<std::int64_t>(sa.begin(), sa.end()),
                  std::vector<std::int64_t>(sb.begin(), sb.end()));
    }
}

void set_faults(const std::string &rules) {
    proxy_control(g_state, "/rules", "{\"listener\": \"http\", \"rules\": [" + rules + "]}");
}

class Remote : public testing::Test {
  protected:
    static void SetUpTestSuite() { g_up = remote_state_load(g_state); }
    void SetUp() override {
        if (!g_up) {
            if (const char *r = std::getenv("ST_TEST_REQUIRE_REMOTE"); r != nullptr && r == std::string("1"))
                FAIL() << "no test servers (ST_REMOTE_STATE), and ST_TEST_REQUIRE_REMOTE=1";
            GTEST_SKIP() << "no test servers (ST_REMOTE_STATE unset)";
        }
        proxy_control(g_state, "/reset", "{}");
        st_remote_reset_counters();
    }
    void TearDown() override {
        if (g_up) proxy_control(g_state, "/reset", "{}");
    }
};

TEST_F(Remote, ModelOverEachServerEqualsTheLocalFiles) {
    www_dir www(g_state);
    write_model(www.path());
    st_model local;
    st_open_dir(local, www.path().c_str(), all_dtypes());
    const std::vector<unsigned char> want = load_all(local);
    // A slice of a later dimension: one range per row.
    std::vector<unsigned char> want_slice(64 * 15 * 4), got_slice(want_slice.size());
    st_slice_item slice{"a.f32", 1, 5, 20, want_slice.data()};
    st_load_slices(local, {&slice, 1});

    for (const std::string &base : {g_state.http, g_state.https, g_state.proxy_http}) {
        SCOPED_TRACE(base);
        for (const char *what : {"model.safetensors.index.json", ""}) {
            const std::string url = base + "/" + www.name() + "/" + what;
            st_model remote;
            st_open_url(remote, url.c_str(), test_opts(), all_dtypes());
            expect_same_table(local, remote);
            ASSERT_EQ(remote.n_shards, 3);
            EXPECT_EQ(remote.paths[1], base + "/" + www.name() + "/" + shard_file(1));
            EXPECT_EQ(load_all(remote), want);
            slice.dst = got_slice.data();
            st_load_slices(remote, {&slice, 1});
            EXPECT_EQ(got_slice, want_slice);
            std::vector<unsigned char> one(24000);
            st_read_raw(remote, "b.f16", one.data());
            EXPECT_EQ(0, std::memcmp(one.data(), want.data() + 64 * 33 * 4 + 34 + 1000, one.size()));
        }
    }
}

TEST_F(Remote, OpenCostsOneRequestPerShardAndOneForTheIndex) {
    www_dir www(g_state);
    // Headers of more than 9000 bytes: longer than two of the test's 4096-byte
    // load ranges, and still read with one request after the first.
    write_model(www.path(), 9000);
    const std::string url = g_state.proxy_http + "/" + www.name() + "/model.safetensors.index.json";
    struct row {
        std::int64_t first_range;
        long requests; // index + shards x (1 or 2)
    } rows[] = {{0, 1 + 3}, {16384, 1 + 3}, {4096, 1 + 3 * 2}, {64, 1 + 3 * 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.first_range);
        proxy_control(g_state, "/reset", "{}");
        st_remote_reset_counters();
        st_remote_opts o = test_opts();
        o.first_range = r.first_range;
        st_model m;
        st_open_url(m, url.c_str(), o, all_dtypes());
        EXPECT_EQ(m.n_tensors, 9);
        EXPECT_EQ(proxy_requests(g_state, "http"), r.requests);
        EXPECT_EQ(st_remote_get_counters().requests, r.requests);
    }
}

// Faults the reader gets past: each once, on the header's request or on a
// data range of the second shard, and the load still gives the exact bytes.
TEST_F(Remote, EachPassingFaultEndsInTheExactBytes) {
    www_dir www(g_state);
    write_model(www.path());
    st_model local;
    st_open_dir(local, www.path().c_str(), all_dtypes());
    const std::vector<unsigned char> want = load_all(local);
    const std::string url = g_state.proxy_http + "/" + www.name() + "/model.safetensors.index.json";
    const char *faults[] = {
        R"("fault": "drop", "at": 1000)",
        R"("fault": "status", "status": 503)",
        R"("fault": "status", "status": 429, "retry_after": "1")",
        R"("fault": "truncate", "at": 1000)",
        R"("fault": "stall", "at": 1000, "seconds": 30)",
    };
    for (const char *fault : faults) {
        for (const char *part : {"header", "data"}) {
            SCOPED_TRACE(std::string(fault) + " on " + part);
            proxy_control(g_state, "/reset", "{}");
            set_faults(std::string("{") + fault + R"(, "part": ")" + part +
                       R"(", "path": "model-00002"})");
            st_model remote;
            st_open_url(remote, url.c_str(), test_opts(), all_dtypes());
            EXPECT_EQ(load_all(remote), want);
            // A body that broke off after 1000 bytes is resumed there: the
            // next request of the shard asks for the rest of the range.
            if (std::string(part) == "data" && std::strstr(fault, "\"at\": 1000") != nullptr) {
                const std::vector<std::string> ranges = proxy_ranges(g_state, "http", "model-00002");
                // The first data request is the one broken; the load's
                // other threads send theirs meanwhile, so the resumed one
                // is any later request for its rest.
                long first = -1, last = -1;
                std::size_t at = 0;
                while (at < ranges.size() &&
                       (std::sscanf(ranges[at].c_str(), "bytes=%ld-%ld", &first, &last) != 2 || first == 0))
                    at++;
                const std::string rest = "bytes=" + std::to_string(first + 1000) + "-" + std::to_string(last);
                long resumed = -1;
                for (std::size_t i = at + 1; i < ranges.size(); i++)
                    if (ranges[i] == rest) resumed = first + 1000;
                EXPECT_EQ(resumed, first + 1000) << testing::PrintToString(ranges);
            }
        }
    }
}

// Faults that must end the load: the line names the URL and what happened.
TEST_F(Remote, FaultsBeyondTheRetriesEndInOneLineNamingTheUrl) {
    www_dir www(g_state);
    write_model(www.path());
    const std::string base = g_state.proxy_http + "/" + www.name() + "/";
    const std::string index = base + "model.safetensors.index.json";
    const std::string shard = base + shard_file(1);
    struct row {
        const char *rules;
        bool at_open;
        std::string line; // a regular expression of the whole line
    } rows[] = {
        {R"({"fault": "status", "status": 503, "part": "header", "path": "model-00002", "times": -1})",
         true, "^" + shard + ": HTTP 503 \\(after 3 attempts\\)\n$"},
        {R"({"fault": "status", "status": 503, "part": "data", "path": "model-00002", "times": -1})",
         false, "^pread raw: " + shard + ": HTTP 503 \\(after 3 attempts\\) \\(off [0-9]+, [0-9]+/24000 bytes\\)\n$"},
        {R"({"fault": "change", "part": "data", "path": "model-00002"})", false,
         "^pread raw: " + shard + ": changed since it was opened: ETag .*, pinned .* \\(off [0-9]+, 0/24000 bytes\\)\n$"},
        {R"({"fault": "status", "status": 404, "part": "whole", "path": "index"})", true,
         "^" + index + ": not found \\(HTTP 404\\)\n$"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.rules);
        proxy_control(g_state, "/reset", "{}");
        set_faults(r.rules);
        st_remote_opts o = test_opts();
        o.retries = 2;
        EXPECT_EXIT(
            {
                st_model m;
                st_open_url(m, index.c_str(), o, all_dtypes());
                if (!r.at_open) {
                    std::vector<unsigned char> b(24000);
                    st_read_raw(m, "b.f16", b.data());
                }
                std::exit(0);
            },
            testing::ExitedWithCode(1), testing::MatchesRegex(r.line));
    }
}

// An object replaced on the server between the open and the load, or in
// the middle of reading a long header, is caught, never mixed.
TEST_F(Remote, AnObjectReplacedAfterTheOpenIsCaught) {
    www_dir www(g_state);
    write_model(www.path(), 3000);
    const std::string shard = g_state.http + "/" + www.name() + "/" + shard_file(1);
    EXPECT_EXIT(
        {
            st_model m;
            st_open_url(m, shard.c_str(), test_opts(), all_dtypes());
            // The same length, other bytes and a later date: a new ETag.
            std::string bytes = make_shard(k_shards[1], 7, 3000);
            write_bytes(www.path() + "/" + shard_file(1) + ".new", bytes);
            std::string cmd = "touch -d '+1 hour' '" + www.path() + "/" + shard_file(1) + ".new' && mv '" +
                              www.path() + "/" + shard_file(1) + ".new' '" + www.path() + "/" + shard_file(1) + "'";
            if (std::system(cmd.c_str()) != 0) std::exit(3);
            std::vector<unsigned char> b(24000);
            st_read_raw(m, "b.f16", b.data());
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        testing::MatchesRegex("^pread raw: " + shard +
                              ": changed since it was opened: the server no longer has the version "
                              "pinned \\(ETag .*\\), HTTP 412 \\(off [0-9]+, 0/24000 bytes\\)\n$"));
    // The header's second request meets another version of the object.
    const std::string url = g_state.proxy_http + "/" + www.name() + "/" + shard_file(1);
    set_faults(R"({"fault": "change", "part": "data", "path": "model-00002"})");
    st_remote_opts o = test_opts();
    o.first_range = 64;
    EXPECT_EXIT(
        {
            st_model m;
            st_open_url(m, url.c_str(), o, all_dtypes());
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        testing::MatchesRegex("^pread hdr: " + url +
                              ": changed since it was opened: ETag .*, pinned .* \\(off 8, 56/[0-9]+ bytes\\)\n$"));
}

// The CA bundle of https comes from the options, else SSL_CERT_FILE, else
// CURL_CA_BUNDLE; without the test's CA its certificate does not verify,
// and that is one line, not retried.
TEST_F(Remote, HttpsTakesItsCaBundleFromTheEnvironment) {
    www_dir www(g_state);
    write_model(www.path());
    const std::string url = g_state.https + "/" + www.name() + "/" + shard_file(0);
    st_remote_opts o = test_opts();
    o.ca_bundle.clear();
    for (const char *var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        SCOPED_TRACE(var);
        setenv(var, g_state.ca.c_str(), 1);
        st_model m;
        st_open_url(m, url.c_str(), o, all_dtypes());
        unsetenv(var);
        EXPECT_EQ(m.n_tensors, 3);
    }
    st_remote_reset_counters();
    const std::string line = fatal_line([&] {
        st_model m;
        st_open_url(m, url.c_str(), o, all_dtypes());
    });
    EXPECT_EQ(line.rfind(url + ": ", 0), 0u) << line;
    EXPECT_NE(line.find("certificate"), std::string::npos) << line;
    EXPECT_EQ(line.find("attempts"), std::string::npos) << line;
}

// An index that names no shards beside it is refused before any shard is
// asked for: no path out of its directory, nothing but .safetensors files.
TEST_F(Remote, AnIndexNamingOtherPlacesIsRefused) {
    www_dir www(g_state);
    write_model(www.path());
    const std::string index = g_state.http + "/" + www.name() + "/model.safetensors.index.json";
    struct row {
        std::string text, line;
    } rows[] = {
        {R"({"weight_map": {"a": "../secret.safetensors"}})",
         index + ": tensor 'a': weight_map names '../secret.safetensors', which is not a .safetensors file beside the index\n"},
        {R"({"weight_map": {"a": "sub/x.safetensors"}})",
         index + ": tensor 'a': weight_map names 'sub/x.safetensors', which is not a .safetensors file beside the index\n"},
        {R"({"weight_map": {"a": "model.bin"}})",
         index + ": tensor 'a': weight_map names 'model.bin', which is not a .safetensors file beside the index\n"},
        {R"({"weight_map": {"a": 7}})",
         index + ": tensor 'a': weight_map value is not a shard file name (a string)\n"},
        {R"({"metadata": {}})", index + ": has no \"weight_map\" object\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        write_bytes(www.path() + "/model.safetensors.index.json", r.text);
        st_remote_reset_counters();
        EXPECT_EQ(fatal_line([&] {
                      st_model m;
                      st_open_url(m, index.c_str(), test_opts());
                  }),
                  r.line);
    }
}

// A corrupt shard says what a local one says, with its URL for its path.
TEST_F(Remote, HeaderFindingsAreTheLocalOnesWithTheUrl) {
    www_dir www(g_state);
    const std::string good = make_shard(k_shards[0], 0);
    struct row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"a header length beyond the file", std::string(7, '\xff') + good.substr(7)},
        {"a file shorter than its length field", good.substr(0, 5)},
        {"data offsets beyond the file", good.substr(0, good.size() - 10)},
        {"a header that is no JSON object", make_shard({}, 0).replace(8, 2, "[]")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string local = www.path() + "/bad.safetensors";
        const std::string url = g_state.http + "/" + www.name() + "/bad.safetensors";
        write_bytes(local, r.bytes);
        std::string want = fatal_line([&] {
            st_model m;
            st_open_dir(m, www.path().c_str());
        });
        ASSERT_NE(want, "");
        // Where the local line names the file, the remote one names the URL.
        if (const std::size_t at = want.find(local); at != std::string::npos)
            want.replace(at, local.size(), url);
        EXPECT_EQ(fatal_line([&] {
                      st_model m;
                      st_open_url(m, url.c_str(), test_opts());
                  }),
                  want);
    }
}

// hf://OWNER/MODEL through HF_ENDPOINT's resolve URLs.
TEST_F(Remote, HubModelResolvesThroughTheEndpoint) {
    www_dir www(g_state);
    const std::string files = www.path() + "/m/resolve/main";
    ASSERT_EQ(std::system(("mkdir -p '" + files + "'").c_str()), 0);
    write_model(files);
    st_model local;
    st_open_dir(local, files.c_str(), all_dtypes());
    setenv("HF_ENDPOINT", g_state.proxy_http.c_str(), 1);
    setenv("HF_TOKEN", "hf_test", 1);
    const std::string url = "hf://" + www.name() + "/m";
    st_model remote;
    st_open_url(remote, url.c_str(), test_opts(), all_dtypes());
    unsetenv("HF_ENDPOINT");
    unsetenv("HF_TOKEN");
    expect_same_table(local, remote);
    EXPECT_EQ(remote.paths[0], url + "/" + shard_file(0));
    EXPECT_EQ(load_all(remote), load_all(local));
}

class RemoteS3 : public Remote {
  protected:
    void SetUp() override {
        Remote::SetUp();
        if (IsSkipped() || HasFailure()) return;
        if (!g_state.has_s3) {
            if (const char *r = std::getenv("ST_TEST_REQUIRE_REMOTE"); r != nullptr && r == std::string("1"))
                FAIL() << "no S3 server, and ST_TEST_REQUIRE_REMOTE=1";
            GTEST_SKIP() << "no S3 server (moto)";
        }
        setenv("AWS_ACCESS_KEY_ID", g_state.s3_key_id.c_str(), 1);
        setenv("AWS_SECRET_ACCESS_KEY", g_state.s3_secret.c_str(), 1);
        setenv("AWS_REGION", g_state.s3_region.c_str(), 1);
        setenv("AWS_ENDPOINT_URL", g_state.proxy_s3.c_str(), 1);
        unsetenv("AWS_SESSION_TOKEN");
        unsetenv("AWS_ENDPOINT_URL_S3");
    }
    void TearDown() override {
        for (const char *v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_ENDPOINT_URL",
                              "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE"})
            unsetenv(v);
        Remote::TearDown();
    }
};

TEST_F(RemoteS3, BucketPrefixWithAndWithoutIndexEqualsTheLocalFiles) {
    www_dir www(g_state);
    write_model(www.path());
    st_model local;
    st_open_dir(local, www.path().c_str(), all_dtypes());
    const std::vector<unsigned char> want = load_all(local);
    const std::string indexed = "cpp/" + www.name() + "/indexed/", listed = "cpp/" + www.name() + "/listed/";
    for (std::size_t i = 0; i < k_shards.size(); i++) {
        s3_put(g_state, indexed + shard_file(i), www.path() + "/" + shard_file(i));
        s3_put(g_state, listed + shard_file(i), www.path() + "/" + shard_file(i));
    }
    s3_put(g_state, indexed + "model.safetensors.index.json", www.path() + "/model.safetensors.index.json");
    struct row {
        std::string prefix;
        long requests; // to open: the index (or its miss and a listing) and one per shard
    } rows[] = {{indexed, 1 + 3}, {listed, 2 + 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.prefix);
        proxy_control(g_state, "/reset", "{}");
        const std::string url = "s3://" + g_state.s3_bucket + "/" + r.prefix;
        st_model remote;
        st_open_url(remote, url.c_str(), test_opts(), all_dtypes());
        EXPECT_EQ(proxy_requests(g_state, "s3"), r.requests);
        expect_same_table(local, remote);
        EXPECT_EQ(remote.paths[2], url + shard_file(2));
        EXPECT_EQ(load_all(remote), want);
    }
    // A fault on a signed request: the retry is signed again, and resumes.
    for (const char *fault : {R"("fault": "drop", "at": 1000)", R"("fault": "status", "status": 503)"}) {
        SCOPED_TRACE(fault);
        proxy_control(g_state, "/reset", "{}");
        proxy_control(g_state, "/rules", std::string(R"({"listener": "s3", "rules": [{)") + fault +
                                             R"(, "part": "data", "path": "model-00002"}]})");
        st_model remote;
        st_open_url(remote, ("s3://" + g_state.s3_bucket + "/" + indexed).c_str(), test_opts(), all_dtypes());
        EXPECT_EQ(load_all(remote), want);
        EXPECT_GE(proxy_ranges(g_state, "s3", "model-00002").size(), 3u); // header, the fault, its retry
    }
    // The credentials from a shared file's profile instead.
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    const std::string creds = www.path() + "/credentials";
    write_bytes(creds, "[default]\naws_access_key_id = nobody\naws_secret_access_key = wrong\n\n[tests]\n"
                       "aws_access_key_id = " + g_state.s3_key_id + "\naws_secret_access_key = " +
                           g_state.s3_secret + "\n");
    setenv("AWS_SHARED_CREDENTIALS_FILE", creds.c_str(), 1);
    setenv("AWS_PROFILE", "tests", 1);
    const std::string one = "s3://" + g_state.s3_bucket + "/" + indexed + shard_file(0);
    st_model m;
    st_open_url(m, one.c_str(), test_opts(), all_dtypes());
    EXPECT_EQ(m.n_tensors, 3);
    // A wrong secret is refused by the server, and said so.
    setenv("AWS_PROFILE", "default", 1);
    EXPECT_EXIT(
        {
            st_model w;
            st_open_url(w, one.c_str(), test_opts(), all_dtypes());
        },
        testing::ExitedWithCode(1), testing::MatchesRegex("^" + one + ": access refused \\(HTTP 403\\)\n$"));
}

} // namespace

namespace {

// st_inspect's standard output and exit status for the arguments.
std::pair<std::string, int> inspect(const std::string &args) {
    const std::string cmd = std::string(ST_TEST_INSPECT) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The listing, --check and --verify of a remote model, --check with one
// request per shard and one for the index; an index that disagrees with the
// shards is a problem of --check and refuses a strict open.
TEST_F(Remote, InspectAndStrictOpenOfARemoteModel) {
    www_dir www(g_state);
    write_model(www.path());
    const std::string dir = g_state.proxy_http + "/" + www.name() + "/";
    const std::string index = dir + "model.safetensors.index.json";
    auto [listing, listed] = inspect(index);
    EXPECT_EQ(listed, 0) << listing;
    EXPECT_NE(listing.find("b.f16"), std::string::npos) << listing;
    proxy_control(g_state, "/reset", "{}");
    auto [check, checked] = inspect("--check " + dir);
    EXPECT_EQ(checked, 0) << check;
    EXPECT_EQ(check, "no problems: 9 tensors in 3 shards (3 tensors of a dtype that only an all_dtypes "
                     "open registers)\n");
    EXPECT_EQ(proxy_requests(g_state, "http"), 1 + 3);
    auto [verify, verified] = inspect("--verify " + index);
    EXPECT_EQ(verified, 0) << verify;
    EXPECT_NE(verify.find("verified: 9 tensors, "), std::string::npos) << verify;

    // The index maps a tensor to a shard that does not hold it.
    std::map<std::string, std::string> map;
    for (std::size_t i = 0; i < k_shards.size(); i++)
        for (const tensor_spec &t : k_shards[i]) map[t.name] = shard_file(i);
    map["a.u8"] = shard_file(2);
    write_bytes(www.path() + "/model.safetensors.index.json", make_index(map));
    auto [bad, bad_status] = inspect("--check " + index);
    EXPECT_EQ(bad_status, 1);
    EXPECT_EQ(bad, "st_inspect: " + dir + shard_file(0) + ": a.u8: the index maps it to '" +
                       shard_file(2) + "'\n");
    // A read that fails past its retries: the shard and tensor in front of
    // the reader's line, the URL said once.
    write_bytes(www.path() + "/big.safetensors", make_shard({{"big", "U8", {400000}, 1}}, 5));
    set_faults(R"({"fault": "status", "status": 503, "part": "data", "path": "big.safetensors", "times": -1})");
    auto [failed, failed_status] = inspect("--verify " + dir + "big.safetensors");
    EXPECT_EQ(failed_status, 1);
    // Its last line, after the table the listing printed first.
    const std::string last = failed.substr(failed.rfind('\n', failed.size() - 2) + 1);
    EXPECT_THAT(last, testing::MatchesRegex("^" + dir + "big.safetensors: tensor 'big' pread raw: HTTP 503 "
                                              "\\(after 6 attempts\\) \\(off [0-9]+, [0-9]+/400000 bytes\\)\n$"));
    set_faults("");
    st_model loose;
    st_open_url(loose, index.c_str(), test_opts(), all_dtypes());
    EXPECT_EQ(loose.n_tensors, 9);
    st_open_opts strict = all_dtypes();
    strict.strict = true;
    EXPECT_EXIT(
        {
            st_model m;
            st_open_url(m, index.c_str(), test_opts(), strict);
        },
        testing::ExitedWithCode(1),
        testing::Eq(dir + shard_file(0) + ": tensor 'a.u8' the index maps it to '" + shard_file(2) + "'\n"));
}

} // namespace
