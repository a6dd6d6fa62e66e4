// AWS Signature Version 4 of one request, as S3 takes it: the canonical
// request, the string to sign and the signing key derived from the secret,
// the date, the region and the service. Pure (the caller gives the date),
// so that it is tested against AWS's published examples. Internal to
// st_reader_remote.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace st_internal {

struct st_aws_creds {
    std::string key_id;
    std::string secret;
    std::string token; // a session token, or empty
};

struct st_sigv4_request {
    std::string method = "GET";
    std::string path = "/"; // the URL's path, already percent-encoded
    std::string query;      // the URL's query without '?', already percent-encoded
    // Headers to sign (the host among them), names in any case; values are
    // trimmed and their inner runs of spaces folded as the canonical form wants.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_hash; // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
    std::string amz_date;     // "YYYYMMDDTHHMMSSZ"
    std::string region;
    std::string service = "s3";
};

// The canonical request and the string to sign (for tests and messages).
std::string st_sigv4_canonical(const st_sigv4_request &r);
std::string st_sigv4_string_to_sign(const st_sigv4_request &r);
// The value of the Authorization header.
std::string st_sigv4_authorization(const st_aws_creds &creds, const st_sigv4_request &r);
// Lower-case hex SHA-256 of bytes.
std::string st_sha256_hex(const std::string &bytes);

} // namespace st_internal
