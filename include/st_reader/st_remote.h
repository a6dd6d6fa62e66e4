// Remote models: a model read over HTTP(S) or from S3, behind the same model
// record, checks and loads as a local directory. Library st_reader_remote
// (built where libcurl is found); the reader itself needs nothing of it.
//
//   st_model model;
//   st_remote_opts ropts;                 // every field has a working default
//   ropts.concurrency = 16;               // requests of one load at once
//   st_open_url(model, "https://host/m/model.safetensors.index.json", ropts);
//   std::vector<unsigned char> all(st_load_total(model));
//   st_load_all(model, all.data());       // the loads of st_load.h, unchanged
//
// Sources (the URL names one of):
//   http(s)://.../NAME.safetensors          one shard
//   http(s)://.../model.safetensors.index.json
//                                           an index; its weight_map's shards
//                                           are fetched relative to it
//   http(s)://.../DIR/                      DIR/model.safetensors.index.json,
//                                           or DIR/model.safetensors without one
//   s3://BUCKET/KEY                         as http(s), the object KEY
//   s3://BUCKET/PREFIX/                     PREFIX/model.safetensors.index.json,
//                                           or every object ending in
//                                           ".safetensors" right under PREFIX/
//                                           (ListObjectsV2)
//   hf://OWNER/MODEL                        a hub model's main revision, through
//                                           ${HF_ENDPOINT:-https://huggingface.co}
//                                           /OWNER/MODEL/resolve/main/FILE
//
// Opening costs, per shard, one range request of first_range bytes, and a
// second one only when the header is longer; an index costs one request
// more (and a prefix without one a listing). Nothing else is read until
// tensors are asked for. A shard's path in the model record (paths[i],
// every message) is its URL; the header's budget, bounds checks and
// messages are those of a local shard.
//
// Every shard is pinned by the ETag (or, without one, the Last-Modified
// date) of its first response: later requests ask for that version
// (If-Match), and every response's validator, length and Content-Range is
// compared with what was asked. An object replaced while the model is open
// is an error naming its URL, never a mix of two versions.
//
// Loads (st_load, st_load_all, st_load_slices, st_read_raw, ...) read a
// remote shard's ranges with HTTP range requests of at most `range` bytes
// each, written straight into the destination, over connections kept open
// between requests; a load of a model with remote shards whose st_load_opts
// leaves threads at 0 runs `concurrency` requests at once. A request that
// fails for the network (a reset, a timeout, a body cut short) or the server
// (5xx, 429) is retried after a wait that doubles each time, and a body that
// broke off is resumed where it stopped; when the retries are spent, or for
// any answer that disagrees, the load fails with one line naming the URL.
//
// Failure reporting is the reader's: one line on standard error and exit
// status 1, or st_error in a build with ST_FATAL_THROWS=1 (st_open_url then
// leaves the model released).
#pragma once

#include "st_reader/st.h"

#include <cstdint>
#include <string>

#pragma GCC visibility push(default)

// Bytes of a remote shard's first range request. Headers of published
// models are far shorter (gpt2: 14283 bytes for 148 tensors; shards of the
// largest models a few hundred KB at most for a thousand tensors), so one
// request is the open of nearly every shard; 256 KiB is about one round
// trip's worth of transfer at 100 MB/s, so a shorter first range would save
// little time and a longer one would read tensor bytes nobody asked for.
inline constexpr std::int64_t ST_REMOTE_FIRST_RANGE = 256 << 10;
// Most bytes of one range request of a load: a request costs a round trip
// before its first byte, so a range must be large enough for that to vanish
// beside its transfer, and small enough that a load of one large tensor
// spreads over every connection and that a retried range repeats little.
inline constexpr std::int64_t ST_REMOTE_RANGE = 8 << 20;
// Requests of one load at once, when neither st_remote_opts nor
// st_load_opts says: enough to fill a fast link whose single connection is
// limited by one core's TLS and copying.
inline constexpr int ST_REMOTE_CONCURRENCY = 16;
// Most shards an index or a listing may name: the model record's limit.
inline constexpr int ST_REMOTE_MAX_SHARDS = ST_MAX_SHARDS;
// Most bytes of an index or of one listing page read whole into memory: the
// header's bound, for the same reason.
inline constexpr std::int64_t ST_REMOTE_MAX_DOC = 64 << 20;

// How st_open_url reaches a remote model. Zero (or empty) fields take the
// default given beside them.
struct st_remote_opts {
    std::int64_t first_range = 0; // bytes of a shard's first request; 0: ST_REMOTE_FIRST_RANGE
    std::int64_t range = 0;       // most bytes of one request of a load; 0: ST_REMOTE_RANGE
    int concurrency = 0;          // requests of a load at once; 0: ST_REMOTE_CONCURRENCY
    long connect_timeout_ms = 0;  // 0: 10000
    // A transfer that moves fewer than low_speed_bytes per second for
    // low_speed_time_s seconds is broken off (and retried). 0: 1 byte, 30 s.
    long low_speed_bytes = 0;
    long low_speed_time_s = 0;
    int retries = -1;             // attempts after the first per request; -1: 5
    long backoff_ms = 0;          // wait before the first retry, doubled each time; 0: 200
    long backoff_max_ms = 0;      // longest wait; 0: 5000
    // CA bundle for https. Empty: SSL_CERT_FILE, then CURL_CA_BUNDLE, then
    // libcurl's own default (the system's store).
    std::string ca_bundle;
    // S3. Empty fields come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
    // AWS_SESSION_TOKEN, AWS_REGION or AWS_DEFAULT_REGION (else "us-east-1"),
    // then from the shared credentials file (AWS_SHARED_CREDENTIALS_FILE or
    // ~/.aws/credentials, profile AWS_PROFILE or "default"). endpoint_url
    // (else AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL) addresses every
    // bucket by path on that endpoint, as S3-compatible stores want;
    // without one, AWS's own virtual-hosted names are used.
    std::string aws_access_key_id;
    std::string aws_secret_access_key;
    std::string aws_session_token;
    std::string aws_region;
    std::string aws_profile;
    std::string endpoint_url;
    // Sent as "Authorization: Bearer TOKEN" to http(s) and hf:// sources
    // (hf:// takes HF_TOKEN when this is empty).
    std::string bearer_token;
};

// Whether path names a remote source: it begins with "http://", "https://",
// "s3://" or "hf://".
bool st_is_url(const char *path);

// Opens the remote model url names, as st_open_dir opens a directory: the
// model is emptied first, and a failure ends the process with one line
// naming the URL.
void st_open_url(st_model &model, const char *url, const st_remote_opts &ropts = {},
                 const st_open_opts &opts = {});

// Counts of what this process asked of remote sources since it started (or
// since st_remote_reset_counters): HTTP requests sent (retries included) and
// body bytes received. For measurements and tests.
struct st_remote_counters {
    std::int64_t requests = 0;
    std::int64_t bytes = 0;
};
st_remote_counters st_remote_get_counters();
void st_remote_reset_counters();

#pragma GCC visibility pop
