// Signature Version 4 with libcrypto's SHA-256 and HMAC.
#include "st/remote/st_remote_sigv4.h"

#include <algorithm>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace st_internal {

namespace {

std::string st_hex(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

std::string st_hmac(const std::string &key, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::string st_lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Trimmed, with every run of spaces inside folded to one.
std::string st_fold(const std::string &v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// The query's parameters sorted by name, then value (both already encoded,
// so that their byte order is the canonical one); a parameter without '='
// gets an empty value.
std::string st_canonical_query(const std::string &q) {
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t at = 0;
    while (at < q.size()) {
        std::size_t end = q.find('&', at);
        if (end == std::string::npos) end = q.size();
        const std::string part = q.substr(at, end - at);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            if (eq == std::string::npos)
                params.emplace_back(part, "");
            else
                params.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        }
        at = end + 1;
    }
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto &[k, v] : params) {
        if (!out.empty()) out += '&';
        out += k + "=" + v;
    }
    return out;
}

std::string st_scope(const st_sigv4_request &r) {
    return r.amz_date.substr(0, 8) + "/" + r.region + "/" + r.service + "/aws4_request";
}

std::string st_signed_headers(const st_sigv4_request &r) {
    std::vector<std::string> names;
    for (const auto &h : r.headers) names.push_back(st_lower(h.first));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ";") + n;
    return out;
}

} // namespace

std::string st_sha256_hex(const std::string &bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return st_hex(d, sizeof d);
}

std::string st_sigv4_canonical(const st_sigv4_request &r) {
    std::vector<std::pair<std::string, std::string>> hs;
    for (const auto &h : r.headers) hs.emplace_back(st_lower(h.first), st_fold(h.second));
    std::sort(hs.begin(), hs.end());
    std::string headers;
    for (const auto &[k, v] : hs) headers += k + ":" + v + "\n";
    return r.method + "\n" + r.path + "\n" + st_canonical_query(r.query) + "\n" + headers + "\n" +
           st_signed_headers(r) + "\n" + r.payload_hash;
}

std::string st_sigv4_string_to_sign(const st_sigv4_request &r) {
    return "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + st_scope(r) + "\n" +
           st_sha256_hex(st_sigv4_canonical(r));
}

std::string st_sigv4_authorization(const st_aws_creds &creds, const st_sigv4_request &r) {
    const std::string k_date = st_hmac("AWS4" + creds.secret, r.amz_date.substr(0, 8));
    const std::string k_region = st_hmac(k_date, r.region);
    const std::string k_service = st_hmac(k_region, r.service);
    const std::string k_signing = st_hmac(k_service, "aws4_request");
    const std::string sig = st_hmac(k_signing, st_sigv4_string_to_sign(r));
    return "AWS4-HMAC-SHA256 Credential=" + creds.key_id + "/" + st_scope(r) +
           ",SignedHeaders=" + st_signed_headers(r) +
           ",Signature=" + st_hex(reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
}

} // namespace st_internal
