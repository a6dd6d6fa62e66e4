// What the remote tests need of the test servers (tests/remote/servers.py):
// their state, files under nginx's root, objects in the S3 bucket, the fault
// proxy's rules and counts; and shard files built in code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct remote_state {
    std::string dir;   // $ST_REMOTE_STATE
    std::string root;  // nginx's root
    std::string ca;    // CA bundle of https
    std::string http, https, proxy_http, proxy_s3, control;
    bool has_s3 = false;
    std::string s3_endpoint, s3_region, s3_bucket, s3_key_id, s3_secret;
};

// The servers' state, or false when no servers run (ST_REMOTE_STATE unset).
bool remote_state_load(remote_state &s);

// POSTs a JSON body to the proxy's control listener; returns its answer.
std::string proxy_control(const remote_state &s, const std::string &path, const std::string &body);
// Requests the named proxy listener ("http", "s3") has passed on since the last reset.
long proxy_requests(const remote_state &s, const std::string &listener);
// The Range header of every request the listener passed on to a path
// holding `part`, in order ("" for a request without one).
std::vector<std::string> proxy_ranges(const remote_state &s, const std::string &listener,
                                      const std::string &part);
// Puts a local file into the bucket as key.
void s3_put(const remote_state &s, const std::string &key, const std::string &file);

// A directory under nginx's root, removed with its files at the end; its
// URL path is "/" + name().
class www_dir {
  public:
    explicit www_dir(const remote_state &s);
    ~www_dir();
    www_dir(const www_dir &) = delete;
    www_dir &operator=(const www_dir &) = delete;
    const std::string &path() const { return path_; }
    const std::string &name() const { return name_; }

  private:
    std::string path_, name_;
};

// One tensor of a shard built in code.
struct tensor_spec {
    std::string name, dtype;
    std::vector<std::int64_t> shape;
    int elem_bytes;
};
// A shard of those tensors, their bytes a pattern seeded by `seed`, with
// `pad` bytes of spaces ending the header (a long header when large).
std::string make_shard(const std::vector<tensor_spec> &tensors, unsigned seed, std::size_t pad = 0);
void write_bytes(const std::string &path, const std::string &bytes);
// What fn writes to standard error when run in a child process that it
// ends with status 1 (the reader's one line); "" otherwise.
std::string fatal_line(const std::function<void()> &fn);

// An index mapping each tensor name to its shard file.
std::string make_index(const std::map<std::string, std::string> &weight_map);
