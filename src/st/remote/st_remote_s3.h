// S3's side of remote models: the credentials of a request from the usual
// places, the Signature Version 4 signer of a bucket's requests, and the
// bucket listing (ListObjectsV2). Internal to st_reader_remote.
#pragma once

#include "st/remote/st_remote_sigv4.h"
#include "st/remote/st_remote_site.h"

namespace st_internal {

// The options' credentials, else the environment's (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), else the shared credentials
// file's (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, profile
// opts.aws_profile, AWS_PROFILE or "default"); an empty key_id when no
// source has both an id and a secret.
st_aws_creds st_s3_creds(const st_remote_opts &opts);
// Signs every request of a bucket in `region` with creds.
st_request_signer st_s3_signer(const st_aws_creds &creds, const std::string &region);

// Keys of the objects right under prefix (no '/' after it) whose names end
// in ".safetensors", through ListObjectsV2, in the order S3 lists them.
// false: why holds the line.
bool st_s3_list(const st_remote_session &session, const st_remote_site &site,
                const std::string &prefix, std::vector<std::string> &keys, std::string &why);

} // namespace st_internal
