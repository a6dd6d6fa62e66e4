// From a URL to its site: http(s) as given, S3 buckets through their
// endpoint with signed requests, hub models through the hub's resolve URLs.
#include "st/remote/st_remote_site.h"
#include "st/remote/st_remote_s3.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace st_internal {

namespace {

std::string st_env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string st_first(std::initializer_list<std::string> values) {
    for (const std::string &v : values)
        if (!v.empty()) return v;
    return "";
}

std::string st_strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

} // namespace

std::string st_url_encode(const std::string &s, bool keep_slash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

st_remote_object st_remote_site::object(const std::string &p, bool own) const {
    // An http(s) URL's path is taken as the user wrote it (encoded); paths
    // this reader made (from an index, a listing, a bucket key) are encoded.
    if (kind == st_site_kind::http && own) return {url_prefix + p + query, name_prefix + p + query};
    if (kind == st_site_kind::http) {
        // The directory as the URL gave it, the file name (an index's) encoded.
        const std::size_t cut = p.rfind('/') + 1; // 0 without a slash
        return {url_prefix + p.substr(0, cut) + st_url_encode(p.substr(cut), false), name_prefix + p};
    }
    return {url_prefix + st_url_encode(p, true), name_prefix + p};
}

bool st_remote_site_of(const char *url, const st_remote_opts &opts, st_remote_conf &conf,
                       st_remote_site &site, std::string &why) {
    const std::string u = url;
    const std::size_t colon = u.find("://");
    const std::string scheme = colon == std::string::npos ? "" : u.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : u.substr(colon + 3);
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (authority.empty()) {
        why = u + ": no host or bucket in the URL";
        return false;
    }
    if (scheme == "http" || scheme == "https") {
        site.kind = st_site_kind::http;
        site.url_prefix = site.name_prefix = scheme + "://" + authority + "/";
        const std::size_t q = path.find('?');
        if (q != std::string::npos) {
            site.query = path.substr(q);
            path.resize(q);
        }
        site.path = path;
        return true;
    }
    if (scheme == "s3") {
        site.kind = st_site_kind::s3;
        site.bucket = authority;
        site.path = path;
        site.name_prefix = "s3://" + authority + "/";
        site.region = st_first({opts.aws_region, st_env("AWS_REGION"), st_env("AWS_DEFAULT_REGION"),
                                "us-east-1"});
        const std::string endpoint = st_strip_slash(
            st_first({opts.endpoint_url, st_env("AWS_ENDPOINT_URL_S3"), st_env("AWS_ENDPOINT_URL")}));
        // An endpoint of one's own addresses buckets by path, as S3-compatible
        // stores (and names with dots, under TLS) want; AWS by its host names.
        site.url_prefix = !endpoint.empty()
                              ? endpoint + "/" + st_url_encode(authority, false) + "/"
                              : "https://" + authority + ".s3." + site.region + ".amazonaws.com/";
        const st_aws_creds creds = st_s3_creds(opts);
        if (!creds.key_id.empty()) site.signer = st_s3_signer(creds, site.region);
        return true;
    }
    if (scheme == "hf") {
        // hf://OWNER/MODEL[/FILE]: the main revision's files.
        site.kind = st_site_kind::hub;
        const std::size_t second = path.find('/');
        const std::string model = authority + "/" + path.substr(0, second);
        if (path.empty() || second == 0) {
            why = u + ": a hub model is hf://OWNER/MODEL";
            return false;
        }
        site.path = second == std::string::npos ? "" : path.substr(second + 1);
        const std::string endpoint =
            st_strip_slash(st_first({st_env("HF_ENDPOINT"), "https://huggingface.co"}));
        site.url_prefix = endpoint + "/" + model + "/resolve/main/";
        site.name_prefix = "hf://" + model + "/";
        if (conf.bearer_token.empty()) conf.bearer_token = st_env("HF_TOKEN");
        return true;
    }
    why = u + ": not a URL this reader takes (http://, https://, s3:// or hf://)";
    return false;
}

} // namespace st_internal
