// S3: credentials, the signer of a bucket's requests, and the listing.
#include "st/remote/st_remote_s3.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace st_internal {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// test empty().
std::string st_env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Every trailing slash goes, not just one: "a//" becomes "a", and a caller can then append its own
// "/" without doubling it.
std::string st_strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A '\r' is dropped from the end because getline leaves it there in a file with CRLF line ends.
std::string st_trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    return s.substr(i);
}

// The keys of one profile of a shared credentials file (INI: "[name]", then
// "key = value" lines); a missing file is no error.
void st_read_profile(const std::string &file, const std::string &profile, st_aws_creds &c) {
    // If the file can't be opened, the first getline fails, the loop is skipped and c stays as it
    // was.
    std::ifstream in(file);
    std::string line;
    bool inside = false;
    // Gathered apart from c, which is replaced only once the profile has proved to hold both an id
    // and a secret.
    st_aws_creds found;
    while (std::getline(in, line)) {
        line = st_trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // The line is not empty here, so front() and back() are valid. "[ dev ]" names the profile
        // "dev".
        if (line.front() == '[' && line.back() == ']') {
            inside = st_trim(line.substr(1, line.size() - 2)) == profile;
            continue;
        }
        // Split at the first '=' only, so a value may itself hold or end in '=':
        // "aws_session_token = ab==" gives "ab==".
        const std::size_t eq = line.find('=');
        if (!inside || eq == std::string::npos) continue;
        const std::string key = st_trim(line.substr(0, eq)), value = st_trim(line.substr(eq + 1));
        if (key == "aws_access_key_id") found.key_id = value;
        else if (key == "aws_secret_access_key") found.secret = value;
        else if (key == "aws_session_token") found.token = value;
    }
    if (!found.key_id.empty() && !found.secret.empty()) c = found;
}

// The current time in UTC, in the basic ISO 8601 form that Signature Version 4 asks for.
std::string st_amz_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

} // namespace

// Without credentials requests go unsigned, as to a public bucket.
st_aws_creds st_s3_creds(const st_remote_opts &o) {
    // Each source is taken whole or passed over: an id from the options is never paired with a
    // secret from the environment.
    st_aws_creds c{o.aws_access_key_id, o.aws_secret_access_key, o.aws_session_token};
    if (!c.key_id.empty() && !c.secret.empty()) return c;
    c = {st_env("AWS_ACCESS_KEY_ID"), st_env("AWS_SECRET_ACCESS_KEY"), st_env("AWS_SESSION_TOKEN")};
    if (!c.key_id.empty() && !c.secret.empty()) return c;
    // Clears a half-filled environment pair, so that key_id is empty if the file gives nothing
    // either.
    c = {};
    std::string file = st_env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty() && !st_env("HOME").empty()) file = st_env("HOME") + "/.aws/credentials";
    std::string profile = !o.aws_profile.empty() ? o.aws_profile : st_env("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    if (!file.empty()) st_read_profile(file, profile, c);
    return c;
}

// The signer of a bucket's requests: every header S3 wants signed (the
// host, the payload's hash of an empty GET body, the date, the session
// token) and the Range the request carries.
st_request_signer st_s3_signer(const st_aws_creds &creds, const std::string &region) {
    // creds and region are captured by copy, so the signer can outlive the caller's variables. The
    // date is taken anew at each call.
    return [creds, region](const std::string &url, std::vector<std::string> &lines) {
        // url is "scheme://host[:port]/path[?query]", as st_remote_site built it.
        const std::size_t host_at = url.find("://") + 3;
        // The URL must have a '/' after the host, even for an empty path, since the host and path
        // are both cut at it.
        const std::size_t path_at = url.find('/', host_at);
        const std::size_t q = url.find('?', path_at);
        st_sigv4_request r;
        r.path = url.substr(path_at, q == std::string::npos ? std::string::npos : q - path_at);
        r.query = q == std::string::npos ? "" : url.substr(q + 1);
        r.region = region;
        r.amz_date = st_amz_date();
        r.payload_hash = st_sha256_hex("");
        r.headers = {{"host", url.substr(host_at, path_at - host_at)},
                     {"x-amz-content-sha256", r.payload_hash},
                     {"x-amz-date", r.amz_date}};
        if (!creds.token.empty()) r.headers.emplace_back("x-amz-security-token", creds.token);
        // The match is exact, case and space included: "Range: bytes=0-99" is signed as
        // "bytes=0-99", while another spelling would be left out of the signature.
        for (const std::string &l : lines)
            if (l.rfind("Range: ", 0) == 0) r.headers.emplace_back("range", l.substr(7));
        // The values sent must be the very ones signed, since S3 computes the signature again from
        // the headers it receives.
        lines.push_back("x-amz-content-sha256: " + r.payload_hash);
        lines.push_back("x-amz-date: " + r.amz_date);
        if (!creds.token.empty()) lines.push_back("x-amz-security-token: " + creds.token);
        lines.push_back("Authorization: " + st_sigv4_authorization(creds, r));
    };
}

namespace {

// The text of the first element <tag> at or after `at`, XML entities
// decoded; npos-safe: false when there is none before `end`.
bool st_xml_element(const std::string &doc, const std::string &tag, std::size_t &at,
                    std::size_t end, std::string &text) {
    // The tag is matched literally, so an element with attributes is not found. `at` moves past
    // the closing tag on success and is left alone on failure.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const std::size_t b = doc.find(open, at);
    if (b == std::string::npos || b >= end) return false;
    const std::size_t e = doc.find(close, b);
    if (e == std::string::npos || e > end) return false;
    const std::string raw = doc.substr(b + open.size(), e - b - open.size());
    text.clear();
    for (std::size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '&') {
            text.push_back(raw[i]);
            continue;
        }
        const std::size_t semi = raw.find(';', i);
        // Decoding is a single pass: "&amp;lt;" becomes "&lt;", not "<". An '&' with no ';' after
        // it gives an empty name, which is refused below.
        const std::string ent = semi == std::string::npos ? "" : raw.substr(i + 1, semi - i - 1);
        if (ent == "amp") text.push_back('&');
        else if (ent == "lt") text.push_back('<');
        else if (ent == "gt") text.push_back('>');
        else if (ent == "quot") text.push_back('"');
        else if (ent == "apos") text.push_back('\'');
        else if (ent.size() > 1 && ent[0] == '#') {
            // Both "&#47;" and "&#x2F;" give 47, a '/'. Text without digits gives 0 and is refused
            // by the next check.
            const long code = ent[1] == 'x' ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                            : std::strtol(ent.c_str() + 1, nullptr, 10);
            if (code <= 0 || code > 0x7f) return false; // keys this reader loads are ASCII here
            text.push_back(static_cast<char>(code));
        } else {
            return false;
        }
        i = semi;
    }
    at = e + close.size();
    return true;
}

} // namespace

// Keys are appended page by page, so after a false return `keys` may still hold those of earlier
// pages.
bool st_s3_list(const st_remote_session &session, const st_remote_site &site,
                const std::string &prefix, std::vector<std::string> &keys, std::string &why) {
    std::string token, doc;
    // Each page names up to 1000 keys; a listing that goes on past the
    // shards a model can have is refused rather than followed.
    for (int page = 0;; page++) {
        // The delimiter makes S3 group deeper keys apart from the Contents entries. The token is
        // opaque text, so it is encoded like the prefix.
        std::string url = st_strip_slash(site.url_prefix) + "/?list-type=2&delimiter=%2F&prefix=" +
                          st_url_encode(prefix, false);
        if (!token.empty()) url += "&continuation-token=" + st_url_encode(token, false);
        const st_remote_object obj{url, site.name_prefix + prefix};
        if (session.get_doc(obj, doc, why) != 200) return false;
        std::size_t at = 0;
        for (;;) {
            const std::size_t b = doc.find("<Contents>", at);
            if (b == std::string::npos) break;
            const std::size_t e = doc.find("</Contents>", b);
            if (e == std::string::npos) break;
            std::string key;
            // A scan position of its own, so that `at` steps over the whole entry whether or not
            // its Key is taken.
            std::size_t k = b;
            // 12 is the length of ".safetensors", and the size test keeps the subtraction from
            // wrapping. With prefix "m/", "m/a.safetensors" is taken, while "m/" itself and
            // "m/sub/a.safetensors" are not.
            if (st_xml_element(doc, "Key", k, e, key) && key.size() > prefix.size() &&
                key.compare(0, prefix.size(), prefix) == 0 &&
                key.find('/', prefix.size()) == std::string::npos && key.size() >= 12 &&
                key.compare(key.size() - 12, 12, ".safetensors") == 0)
                keys.push_back(key);
            at = e;
        }
        // Tested after each page, so `keys` can pass the limit by no more than one page's entries.
        if (keys.size() > static_cast<std::size_t>(ST_REMOTE_MAX_SHARDS)) {
            why = site.name_prefix + prefix + ": lists more than " +
                  std::to_string(ST_REMOTE_MAX_SHARDS) + " shards: raise ST_MAX_SHARDS";
            return false;
        }
        std::size_t t = 0;
        std::string truncated;
        // Only an explicit "true" asks for another page; any other answer ends the listing with
        // the keys found so far.
        if (!st_xml_element(doc, "IsTruncated", t, doc.size(), truncated) || truncated != "true")
            return true;
        t = 0;
        // The page limit ends a listing whose pages keep giving tokens but add too few shards to
        // reach the shard limit.
        if (!st_xml_element(doc, "NextContinuationToken", t, doc.size(), token) || token.empty() ||
            page > 1000) {
            why = site.name_prefix + prefix + ": a listing that goes on without a continuation";
            return false;
        }
    }
}

} // namespace st_internal
