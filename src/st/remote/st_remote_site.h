// Where a remote model's objects are: the site a URL names (an HTTP(S)
// server, an S3 bucket, a hub model), how an object's path in it becomes a
// request URL and the name messages give it, and the path the URL itself
// names. Internal to st_reader_remote.
#pragma once

#include "st/remote/st_remote_http.h"

#include <string>
#include <vector>

namespace st_internal {

enum class st_site_kind { http, s3, hub };

struct st_remote_site {
    st_site_kind kind = st_site_kind::http;
    std::string url_prefix;  // request URL of path "": "https://host/", "http://endpoint/bucket/"
    std::string name_prefix; // its name in messages: the URL's own start, "s3://bucket/"
    std::string path;        // what the URL names inside the site (may end in '/', may be empty)
    std::string query;       // an http(s) URL's query ("?..."), kept for the object it names only
    std::string bucket;      // s3
    std::string region;      // s3
    st_request_signer signer;

    // The object at path p of the site; `own` is the URL's own object,
    // which keeps its query (a signed URL's signature, say).
    st_remote_object object(const std::string &p, bool own = false) const;
};

// The site of url, or false with `why` when it is not one this reader
// takes. Fills bearer tokens and S3 credentials into conf / the signer.
bool st_remote_site_of(const char *url, const st_remote_opts &opts, st_remote_conf &conf,
                       st_remote_site &site, std::string &why);

// Percent-encodes every byte but the unreserved ones (and '/' when
// keep_slash), as S3 keys and hub file names go into a URL path.
std::string st_url_encode(const std::string &s, bool keep_slash);

} // namespace st_internal
