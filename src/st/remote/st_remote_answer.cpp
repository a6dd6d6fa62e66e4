// The checks of one answer: nothing reaches the caller's buffer from an
// answer that is not the pinned object's requested range.
#include "st/remote/st_remote_answer.h"

#include <cstring>

namespace st_internal {

namespace {

// Most bytes of an error answer's body that are read (and dropped) before
// the transfer is broken off: the status says everything needed.
constexpr std::int64_t ST_ERROR_BODY_MAX = 1 << 20;

bool st_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string_view st_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A decimal number of at most 18 digits (so that it fits in int64), all of s.
bool st_number(std::string_view s, std::int64_t &v) {
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

std::string st_range_text(std::int64_t off, std::int64_t len) {
    return "bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1);
}

} // namespace

bool st_parse_content_range(std::string_view text, std::int64_t &first, std::int64_t &last,
                            std::int64_t &total) {
    first = last = total = -1;
    if (text.substr(0, 6) != "bytes ") return false;
    text.remove_prefix(6);
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view span = text.substr(0, slash), size = text.substr(slash + 1);
    if (size != "*" && !st_number(size, total)) return false;
    if (span == "*") return total >= 0;
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return false;
    if (!st_number(span.substr(0, dash), first) || !st_number(span.substr(dash + 1), last))
        return false;
    return first <= last && (total < 0 || last < total);
}

st_answer st_answer::first(std::int64_t want, std::string &into) {
    st_answer a(st_kind::first);
    a.len_ = want;
    a.into_ = &into;
    return a;
}

st_answer st_answer::range(const st_pin &pin, std::int64_t off, std::int64_t len,
                           unsigned char *dst) {
    st_answer a(st_kind::range);
    a.pin_ = pin;
    a.off_ = off;
    a.len_ = len;
    a.dst_ = dst;
    a.expected_ = len;
    return a;
}

st_answer st_answer::doc(std::string &into) {
    st_answer a(st_kind::doc);
    a.into_ = &into;
    return a;
}

std::vector<std::string> st_answer::request_headers() const {
    std::vector<std::string> h;
    if (kind_ == st_kind::doc) return h;
    h.push_back("Range: " + st_range_text(off_, len_).replace(5, 1, "="));
    // A body in any content coding but the identity is not the object's bytes.
    h.push_back("Accept-Encoding: identity");
    if (kind_ != st_kind::range) return h;
    // A strong ETag asks the server for that version only; a weak one
    // cannot (If-Match compares strongly), so the date stands in for it.
    const bool strong = !pin_.etag.empty() && pin_.etag.rfind("W/", 0) != 0;
    if (strong)
        h.push_back("If-Match: " + pin_.etag);
    else if (!pin_.last_modified.empty())
        h.push_back("If-Unmodified-Since: " + pin_.last_modified);
    return h;
}

void st_answer::header_line(std::string_view line) {
    // Once body bytes have come, a header line is a trailer: the answer was
    // judged by its headers, and nothing after them may change that.
    if (checked_) return;
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (after a redirect): nothing of the last one counts.
        status_ = 0;
        etag_.clear();
        last_modified_.clear();
        content_range_.clear();
        content_length_.clear();
        content_encoding_.clear();
        retry_after_ms_ = -1;
        const std::size_t sp = line.find(' ');
        std::int64_t code = 0;
        if (sp != std::string_view::npos && st_number(line.substr(sp + 1, 3), code))
            status_ = static_cast<long>(code);
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = st_trim(line.substr(0, colon));
    const std::string value(st_trim(line.substr(colon + 1)));
    if (st_iequal(name, "etag"))
        etag_ = value;
    else if (st_iequal(name, "last-modified"))
        last_modified_ = value;
    else if (st_iequal(name, "content-range"))
        content_range_ = value;
    else if (st_iequal(name, "content-length"))
        content_length_ = value;
    else if (st_iequal(name, "content-encoding"))
        content_encoding_ = value;
    else if (std::int64_t s = 0; st_iequal(name, "retry-after") && st_number(value, s))
        retry_after_ms_ = s > 86400 ? 86400000L : static_cast<long>(s) * 1000; // a day at most
}

bool st_answer::success() const {
    switch (kind_) {
    case st_kind::range:
        return status_ == 206;
    case st_kind::first:
        return status_ == 206 || status_ == 200 || status_ == 416;
    case st_kind::doc:
        return status_ == 200;
    }
    return false;
}

bool st_answer::status_retryable() const {
    return status_ >= 500 || status_ == 429 || status_ == 408;
}

std::string st_answer::status_text() const {
    const std::string code = "HTTP " + std::to_string(status_);
    if (status_ == 412)
        return "changed since it was opened: the server no longer has the version pinned (" +
               (pin_.etag.empty() ? "Last-Modified " + pin_.last_modified : "ETag " + pin_.etag) +
               "), " + code;
    if (kind_ == st_kind::range && status_ == 200)
        return "the server ignores range requests: " + code + " to a request for " +
               st_range_text(off_, len_);
    if (status_ == 404) return "not found (" + code + ")";
    if (status_ == 401 || status_ == 403) return "access refused (" + code + ")";
    return code;
}

bool st_answer::check_version(const std::string &etag, const std::string &last_modified) {
    if (!pin_.etag.empty() && etag != pin_.etag) {
        refusal_ = "changed since it was opened: ETag " + (etag.empty() ? "(none)" : etag) +
                   ", pinned " + pin_.etag;
        return false;
    }
    if (pin_.etag.empty() && !pin_.last_modified.empty() && last_modified != pin_.last_modified) {
        refusal_ = "changed since it was opened: Last-Modified " +
                   (last_modified.empty() ? "(none)" : last_modified) + ", pinned " +
                   pin_.last_modified;
        return false;
    }
    return true;
}

bool st_answer::check_first() {
    std::int64_t length = -1;
    if (!content_length_.empty() && !st_number(content_length_, length)) {
        refusal_ = "unreadable Content-Length '" + content_length_ + "'";
        return false;
    }
    std::int64_t first = -1, last = -1, total = -1;
    if (status_ == 200) {
        // The whole object: acceptable only when it is no longer than the
        // first range, since a server that ignores ranges cannot serve a load.
        if (length < 0 || length > len_) {
            refusal_ = "the server ignores range requests: HTTP 200 to a request for " +
                       st_range_text(0, len_);
            return false;
        }
        total = length;
        expected_ = length;
    } else {
        const bool parsed = st_parse_content_range(content_range_, first, last, total);
        if (!parsed || total < 0 || (status_ == 206 && first != 0) ||
            (status_ == 206 && last + 1 != (total < len_ ? total : len_)) ||
            (status_ == 416 && (first >= 0 || total != 0))) {
            refusal_ = "answer disagrees with the request: Content-Range '" + content_range_ +
                       "' (HTTP " + std::to_string(status_) + ") to a request for " +
                       st_range_text(0, len_);
            return false;
        }
        expected_ = status_ == 416 ? 0 : last + 1;
        // A shorter body is one cut short: what it holds is the range's
        // start, and the attempt is made again. A longer one is not the range.
        if (status_ == 206 && length > expected_) {
            refusal_ = "answer disagrees with the request: Content-Length " + content_length_ +
                       " for Content-Range '" + content_range_ + "'";
            return false;
        }
    }
    pin_.etag = etag_;
    pin_.last_modified = last_modified_;
    pin_.size = total;
    return true;
}

bool st_answer::check_range() {
    if (!check_version(etag_, last_modified_)) return false;
    std::int64_t first = -1, last = -1, total = -1;
    if (!st_parse_content_range(content_range_, first, last, total) || first != off_ ||
        last != off_ + len_ - 1 || total != pin_.size) {
        refusal_ = "answer disagrees with the request: Content-Range '" + content_range_ +
                   "' to a request for " + st_range_text(off_, len_) + "/" +
                   std::to_string(pin_.size);
        return false;
    }
    std::int64_t length = -1;
    // A shorter body is one cut short (its bytes are the range's first
    // ones, and the rest is asked for again); a longer one is not the range.
    if (!content_length_.empty() && (!st_number(content_length_, length) || length > len_)) {
        refusal_ = "answer disagrees with the request: Content-Length " + content_length_ +
                   " for a range of " + std::to_string(len_) + " bytes";
        return false;
    }
    return true;
}

bool st_answer::check() {
    if (checked_) return !refused();
    checked_ = true;
    if (!success()) return true; // an error answer: its status is reported, its body dropped
    // Coded bytes (gzip, say) are not the object's, and their ranges are not
    // its ranges, whatever was asked for (Accept-Encoding: identity).
    if (!content_encoding_.empty() && !st_iequal(content_encoding_, "identity")) {
        refusal_ = "answer disagrees with the request: Content-Encoding " + content_encoding_ +
                   ", not the object's own bytes";
        return false;
    }
    switch (kind_) {
    case st_kind::first:
        return check_first();
    case st_kind::range:
        return check_range();
    case st_kind::doc:
        return true;
    }
    return true;
}

bool st_answer::body(const unsigned char *bytes, std::size_t n) {
    if (!check()) return false;
    const auto size = static_cast<std::int64_t>(n);
    if (!success()) {
        discarded_ += size;
        return discarded_ <= ST_ERROR_BODY_MAX;
    }
    if (kind_ == st_kind::doc) {
        if (got_ + size > ST_REMOTE_MAX_DOC) {
            refusal_ = "longer than the " + std::to_string(ST_REMOTE_MAX_DOC) +
                       " bytes read of a document (ST_REMOTE_MAX_DOC)";
            return false;
        }
        into_->append(reinterpret_cast<const char *>(bytes), n);
        got_ += size;
        return true;
    }
    // got_ <= expected_ throughout, so the difference cannot overflow.
    if (size > expected_ - got_) {
        refusal_ = "answer disagrees with the request: more body bytes than the " +
                   std::to_string(expected_) + " of " +
                   (kind_ == st_kind::range ? st_range_text(off_, len_) : st_range_text(0, expected_));
        return false;
    }
    if (kind_ == st_kind::range)
        std::memcpy(dst_ + got_, bytes, n);
    else
        into_->append(reinterpret_cast<const char *>(bytes), n);
    got_ += size;
    return true;
}

bool st_answer::complete() {
    if (!check() || !success()) return false;
    if (kind_ == st_kind::doc) return true;
    return got_ == expected_;
}

} // namespace st_internal
