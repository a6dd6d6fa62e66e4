// One answer to one GET, checked as it comes: its status line and headers
// against the request and the pinned version, and its body bytes, which go
// to the caller's buffer only once the headers passed and never beyond the
// range asked for. Knows nothing of libcurl, so that its checks are tested
// on their own. Internal to st_reader_remote.
#pragma once

#include "st/remote/st_remote_http.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace st_internal {

class st_answer {
  public:
    // Bytes [0, want) of an object not opened yet: its pin comes from this
    // answer. The bytes are appended to into.
    static st_answer first(std::int64_t want, std::string &into);
    // Bytes [off, off + len) of the pinned object into dst.
    static st_answer range(const st_pin &pin, std::int64_t off, std::int64_t len,
                           unsigned char *dst);
    // A whole document, appended to into.
    static st_answer doc(std::string &into);

    // The request's own header lines: its Range, and the pin's precondition.
    std::vector<std::string> request_headers() const;

    // One header line as received ("Name: value\r\n", or a status line,
    // which starts a new answer: a redirect's headers are not the object's).
    void header_line(std::string_view line);
    // Body bytes; false breaks the transfer off (refused() then says why,
    // or the answer is an error whose body is too long to be worth reading).
    bool body(const unsigned char *bytes, std::size_t n);

    long status() const { return status_; }
    // The status this request wants (206 for a range; 200 or 206, or 416 of
    // an empty object, for a first range; 200 for a document).
    bool success() const;
    // 5xx, 429, 408: the server may answer the same request later.
    bool status_retryable() const;
    std::string status_text() const;
    bool refused() const { return !refusal_.empty(); }
    const std::string &refusal() const { return refusal_; }
    // Every byte the answer promised is in place (checking its headers
    // first, for an answer without a body).
    bool complete();
    std::int64_t got() const { return got_; }
    // A Retry-After of whole seconds the answer gave, in milliseconds; -1
    // when it gave none (or a date, which this client does not wait for).
    long retry_after_ms() const { return retry_after_ms_; }
    std::int64_t expected() const { return expected_; }
    // With a first range: the version the answer gave.
    const st_pin &pin() const { return pin_; }

  private:
    enum class st_kind { first, range, doc };
    st_answer(st_kind kind) : kind_(kind) {}
    bool check();
    bool check_first();
    bool check_range();
    bool check_version(const std::string &etag, const std::string &last_modified);

    st_kind kind_;
    std::int64_t off_ = 0, len_ = 0; // asked for: [off, off + len); first: len = want
    st_pin pin_;                     // range: what must match; first: what was found
    unsigned char *dst_ = nullptr;
    std::string *into_ = nullptr;

    long status_ = 0;
    std::string etag_, last_modified_, content_range_, content_length_, content_encoding_;
    bool checked_ = false;
    std::string refusal_;
    std::int64_t got_ = 0, expected_ = -1, discarded_ = 0;
    long retry_after_ms_ = -1;
};

// "bytes A-B/T" (T may be "*") or "bytes */T": false for anything else.
// -1 for an absent or unknown part.
bool st_parse_content_range(std::string_view text, std::int64_t &first, std::int64_t &last,
                            std::int64_t &total);

} // namespace st_internal
