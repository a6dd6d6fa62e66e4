// The remote library's parts without a server: the signer against AWS's
// published examples, and the checks that keep a wrong answer's bytes out
// of the caller's buffer.
#include "st/remote/st_remote_answer.h"
#include "st/remote/st_remote_sigv4.h"
#include "st/remote/st_remote_site.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace st_internal;

namespace {

const std::string k_empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// AWS's examples: the signature test suite's requests (key AKIDEXAMPLE,
// service "service") and the S3 guide's GET of a range.
TEST(Sigv4, SignsAwsPublishedExamples) {
    const st_aws_creds suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    const st_aws_creds s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    struct row {
        const char *name;
        st_aws_creds creds;
        st_sigv4_request r;
        std::string signature;
    };
    auto suite_req = [](std::string method, std::string query,
                        std::vector<std::pair<std::string, std::string>> more) {
        st_sigv4_request r;
        r.method = method;
        r.query = query;
        r.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
        for (auto &h : more) r.headers.push_back(h);
        r.payload_hash = k_empty_hash;
        r.amz_date = "20150830T123600Z";
        r.region = "us-east-1";
        r.service = "service";
        return r;
    };
    st_sigv4_request range;
    range.path = "/test.txt";
    range.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Range", "bytes=0-9"},
                     {"x-amz-content-sha256", k_empty_hash},
                     {"x-amz-date", "20130524T000000Z"}};
    range.payload_hash = k_empty_hash;
    range.amz_date = "20130524T000000Z";
    range.region = "us-east-1";
    const row rows[] = {
        {"get-vanilla", suite, suite_req("GET", "", {}),
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-empty-query-key", suite, suite_req("GET", "Param1=value1", {}),
         "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {"get-header-value-trim", suite,
         suite_req("GET", "", {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}}),
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"post-sts-header-before", suite,
         suite_req("POST", "",
                   {{"X-Amz-Security-Token",
                     "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA=="}}),
         "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
        {"s3 GET of bytes 0-9", s3, range,
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string auth = st_sigv4_authorization(r.creds, r.r);
        const std::size_t at = auth.find("Signature=");
        ASSERT_NE(at, std::string::npos) << auth;
        EXPECT_EQ(auth.substr(at + 10), r.signature);
        EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=" + r.creds.key_id + "/" +
                                 r.r.amz_date.substr(0, 8) + "/us-east-1/" + r.r.service + "/aws4_request,",
                             0),
                  0u)
            << auth;
    }
}

TEST(Sigv4, SortsTheQueryAsTheCanonicalFormWants) {
    st_sigv4_request r;
    r.query = "prefix=m%2F&list-type=2&delimiter=%2F";
    r.headers = {{"host", "h"}};
    r.payload_hash = k_empty_hash;
    EXPECT_EQ(st_sigv4_canonical(r),
              "GET\n/\ndelimiter=%2F&list-type=2&prefix=m%2F\nhost:h\n\nhost\n" + k_empty_hash);
    EXPECT_EQ(st_url_encode("a b/c~d+é", false), "a%20b%2Fc~d%2B%C3%A9");
    EXPECT_EQ(st_url_encode("dir/x y", true), "dir/x%20y");
}

TEST(ContentRange, ParsesOnlyWellFormedRanges) {
    struct row {
        const char *text;
        bool ok;
        std::int64_t first, last, total;
    } rows[] = {
        {"bytes 0-9/100", true, 0, 9, 100},
        {"bytes 10-10/11", true, 10, 10, 11},
        {"bytes */0", true, -1, -1, 0},
        {"bytes 0-9/*", true, 0, 9, -1},
        {"bytes 9-0/100", false, 0, 0, 0},
        {"bytes 0-100/100", false, 0, 0, 0},
        {"bytes 0-9", false, 0, 0, 0},
        {"bytes -5-9/100", false, 0, 0, 0},
        {"bits 0-9/100", false, 0, 0, 0},
        {"bytes 0-9/1000000000000000000000", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::int64_t f, l, t;
        ASSERT_EQ(st_parse_content_range(r.text, f, l, t), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(f, r.first);
        EXPECT_EQ(l, r.last);
        EXPECT_EQ(t, r.total);
    }
}

// Feeds an answer's status line, headers and body as libcurl would.
void feed(st_answer &a, const std::vector<std::string> &headers, const std::string &body) {
    for (const std::string &h : headers) a.header_line(h + "\r\n");
    if (!body.empty()) a.body(reinterpret_cast<const unsigned char *>(body.data()), body.size());
}

// A range answer: nothing reaches the buffer unless it is the pinned
// object's range, and a body cut short keeps only true bytes.
TEST(Answer, RangeAnswersThatDisagreeWriteNothing) {
    st_pin pin{"\"v1\"", "Mon, 04 Jan 2027 00:00:00 GMT", 100};
    struct row {
        const char *what;
        std::vector<std::string> headers;
        std::string body;
        bool refused, complete;
        std::int64_t got; // bytes written
    } rows[] = {
        {"the range", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 10-13/100", "Content-Length: 4"},
         "abcd", false, true, 4},
        {"another ETag", {"HTTP/1.1 206 Partial", "ETag: \"v2\"", "Content-Range: bytes 10-13/100"}, "abcd", true, false, 0},
        {"no ETag", {"HTTP/1.1 206 Partial", "Content-Range: bytes 10-13/100"}, "abcd", true, false, 0},
        {"another start", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 11-14/100"}, "abcd", true, false, 0},
        {"another size", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 10-13/101"}, "abcd", true, false, 0},
        {"no Content-Range", {"HTTP/1.1 206 Partial", "ETag: \"v1\""}, "abcd", true, false, 0},
        {"a longer length", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 10-13/100", "Content-Length: 5"},
         "abcde", true, false, 0},
        {"a longer body", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 10-13/100"}, "abcde", true, false, 0},
        {"a body cut short", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 10-13/100", "Content-Length: 2"},
         "ab", false, false, 2},
        {"a coded body", {"HTTP/1.1 206 Partial", "ETag: \"v1\"", "Content-Range: bytes 10-13/100", "Content-Encoding: gzip"},
         "abcd", true, false, 0},
        {"the whole object", {"HTTP/1.1 200 OK", "ETag: \"v1\"", "Content-Length: 100"}, "abcd", false, false, 0},
        {"an error", {"HTTP/1.1 503 Busy", "Content-Length: 4"}, "oops", false, false, 0},
        {"a redirect, then the range",
         {"HTTP/1.1 302 Found", "ETag: \"v2\"", "Location: /x", "HTTP/1.1 206 Partial", "ETag: \"v1\"",
          "Content-Range: bytes 10-13/100"},
         "abcd", false, true, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unsigned char buf[8] = {};
        st_answer a = st_answer::range(pin, 10, 4, buf);
        feed(a, r.headers, r.body);
        EXPECT_EQ(a.refused(), r.refused) << a.refusal();
        EXPECT_EQ(a.complete(), r.complete);
        EXPECT_EQ(a.got(), r.got);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<std::size_t>(r.got)), r.body.substr(0, static_cast<std::size_t>(r.got)));
        for (std::size_t i = static_cast<std::size_t>(r.got); i < sizeof buf; i++) EXPECT_EQ(buf[i], 0);
    }
}

TEST(Answer, FirstRangePinsTheVersion) {
    struct row {
        const char *what;
        std::vector<std::string> headers;
        std::string body;
        bool ok;
        std::int64_t size;
    } rows[] = {
        {"a longer object", {"HTTP/1.1 206 P", "ETag: \"e\"", "Content-Range: bytes 0-3/1000"}, "abcd", true, 1000},
        {"a shorter object", {"HTTP/1.1 206 P", "ETag: \"e\"", "Content-Range: bytes 0-1/2"}, "ab", true, 2},
        {"a whole small object", {"HTTP/1.1 200 OK", "ETag: \"e\"", "Content-Length: 3"}, "abc", true, 3},
        {"an empty object", {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */0"}, "", true, 0},
        {"a server that ignores ranges", {"HTTP/1.1 200 OK", "Content-Length: 1000"}, "abcd", false, 0},
        {"a range that is not the first", {"HTTP/1.1 206 P", "Content-Range: bytes 1-4/1000"}, "abcd", false, 0},
        {"fewer bytes than the object has", {"HTTP/1.1 206 P", "Content-Range: bytes 0-1/1000"}, "ab", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string into;
        st_answer a = st_answer::first(4, into);
        feed(a, r.headers, r.body);
        EXPECT_EQ(a.complete() && !a.refused(), r.ok) << a.refusal();
        if (!r.ok) continue;
        EXPECT_EQ(into, r.body);
        EXPECT_EQ(a.pin().size, r.size);
    }
    // The pin asks for its own version on every later request.
    st_pin strong{"\"e\"", "date", 10}, weak{"W/\"e\"", "date", 10};
    unsigned char b[4];
    const std::vector<std::string> s = st_answer::range(strong, 0, 4, b).request_headers();
    const std::vector<std::string> w = st_answer::range(weak, 0, 4, b).request_headers();
    EXPECT_NE(std::find(s.begin(), s.end(), "If-Match: \"e\""), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), "Range: bytes=0-3"), s.end());
    EXPECT_NE(std::find(w.begin(), w.end(), "If-Unmodified-Since: date"), w.end());
}

// A server's Retry-After in seconds sets the wait before the retry; a date
// (or none) leaves the backoff's.
TEST(Answer, RetryAfterInSecondsOnly) {
    struct row {
        const char *header;
        long ms;
    } rows[] = {{"Retry-After: 2", 2000},
                {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", -1},
                {"Retry-After: 99999999", 86400000},
                {"X-Other: 1", -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.header);
        std::string into;
        st_answer a = st_answer::doc(into);
        feed(a, {"HTTP/1.1 503 Busy", r.header}, "");
        EXPECT_EQ(a.retry_after_ms(), r.ms);
        EXPECT_TRUE(a.status_retryable());
    }
}

} // namespace
