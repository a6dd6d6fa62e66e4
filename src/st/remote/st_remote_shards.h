// The shards a URL names, opened as sources (st/st_source.h) with their
// first bytes fetched and kept, for st_open_url and for tools that read the
// headers themselves (st_inspect). Internal to st_reader_remote.
#pragma once

#include "st_reader/st_remote.h"

#include <string>
#include <vector>

#pragma GCC visibility push(default)
namespace st_internal {

struct st_remote_opened {
    std::vector<std::string> names; // per shard: its URL, in load order
    std::vector<int> fds;           // per shard: its source's descriptor number
    std::string index_name;         // the index's URL, when an index named the shards
    std::string index_text;         // and its text
    // Drops every source still held (a caller that registers one in a
    // model sets its entry to -1).
    ~st_remote_opened();
};

// Fetches the index or listing url needs and the first range of every
// shard (up to the options' concurrency at once). A failure ends the
// process with its line, as st_open_url.
void st_remote_open_shards(const char *url, const st_remote_opts &ropts, st_remote_opened &out);
// Frees the first bytes of the shard once its header has been read.
void st_remote_drop_prefix(int fd);

} // namespace st_internal
#pragma GCC visibility pop
