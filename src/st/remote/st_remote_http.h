// The HTTP client of remote models: one session per opened model (its
// resolved options, a pool of libcurl handles kept alive between requests,
// how requests are signed), range and whole-document GETs with retries, and
// the checks of every answer against what was asked and what was pinned.
// Internal to st_reader_remote.
#pragma once

#include "st_reader/st_remote.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace st_internal {

// The options with every default filled in.
struct st_remote_conf {
    std::int64_t first_range = ST_REMOTE_FIRST_RANGE;
    std::int64_t range = ST_REMOTE_RANGE;
    int concurrency = ST_REMOTE_CONCURRENCY;
    long connect_timeout_ms = 10000;
    long low_speed_bytes = 1;
    long low_speed_time_s = 30;
    int retries = 5;
    long backoff_ms = 200;
    long backoff_max_ms = 5000;
    std::string ca_bundle; // empty: libcurl's default
    std::string bearer_token;
};
// Fills the defaults; a value out of range ends the process naming it.
st_remote_conf st_remote_resolve(const st_remote_opts &opts);

// What identifies the version of an object: its ETag, or without one its
// Last-Modified date, and its size. Empty texts: the server gave none.
struct st_pin {
    std::string etag;
    std::string last_modified;
    std::int64_t size = -1;
};

// Headers to add to one request (S3's signature): called with the method,
// the URL and the headers the request carries already ("name: value").
using st_request_signer =
    std::function<void(const std::string &url, std::vector<std::string> &headers)>;

// What one object is fetched as: its URL, the name messages give it (the
// user's URL, s3://... for an S3 object), and the signer, if any.
struct st_remote_object {
    std::string url;
    std::string name;
};

class st_remote_session {
  public:
    explicit st_remote_session(const st_remote_conf &conf, st_request_signer signer = {});
    ~st_remote_session();
    st_remote_session(const st_remote_session &) = delete;
    st_remote_session &operator=(const st_remote_session &) = delete;

    const st_remote_conf &conf() const { return conf_; }

    // The first range of an object: bytes [0, want) (fewer when the object
    // is shorter) into `into`, its pin from the answer. false: `why` holds
    // the line.
    bool open_range(const st_remote_object &obj, std::int64_t want, std::string &into, st_pin &pin,
                    std::string &why) const;
    // Bytes [off, off + len) of the pinned object into dst, len > 0, the
    // range inside pin.size, in requests of at most `most` bytes (0:
    // conf().range). Returns the bytes in place in order from off; fewer
    // than len: `why` holds the line.
    std::int64_t read_range(const st_remote_object &obj, const st_pin &pin, unsigned char *dst,
                            std::int64_t len, std::int64_t off, std::string &why,
                            std::int64_t most = 0) const;
    // A whole document (an index, a listing page) of at most
    // ST_REMOTE_MAX_DOC bytes. Returns the HTTP status of the last answer
    // (200 with `into` filled), or 0 with `why` for a failure that is no
    // answer; a status other than 200 also fills `why`.
    long get_doc(const st_remote_object &obj, std::string &into, std::string &why) const;

    struct handle_pool; // idle libcurl handles and what they share

  private:
    st_remote_conf conf_;
    st_request_signer signer_;
    std::unique_ptr<handle_pool> pool_;

    friend struct st_http_attempt;
};

// Process-wide counts behind st_remote_get_counters.
void st_remote_count(std::int64_t requests, std::int64_t bytes);

} // namespace st_internal
