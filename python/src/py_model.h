// The model behind one st_reader.safe_open or load_file: the reader's opened
// model (its table keeps each tensor's shape, st_shape).
#pragma once

#include "st_reader/st.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct py_model {
    st_model model;

    // The table position of name, or -1.
    int find(const char *name) const;
    // Bytes that the tensor's dtype and shape need; -1 when they cannot be
    // counted in 64 bits.
    std::int64_t span(int pos) const;
};

// Whether path names a remote model: http://, https://, s3:// or hf://.
bool py_is_url(const std::string &path);

// Opens a model directory, one shard file, or a remote model (a URL, which
// st_open_url reads where the module is built with the remote library),
// into m. Failures throw st_error with the reader's line; a line that names
// no file (a short read) gets the shard's path in front. A directory is
// opened by its index (st_open_opts::by_index): it must hold a shard, and
// every shard its index file names, and only those are opened. Calls are
// serialised, since opening is not reentrant; the caller must not hold the
// GIL.
void py_open(py_model &m, const std::string &path, const st_open_opts &opts);

// The line of a read of the tensor at table position pos that failed: a
// line of the reader's that names no file gets "SHARD: tensor 'NAME': " in
// front; any other is given back as it is.
std::string py_read_failure(const py_model &m, int pos, const char *line);

// Held while the module opens or checks a model: st_open_dir is not
// reentrant (and refuses a second caller rather than waiting), and the
// checker collects shards as it does.
std::mutex &py_open_lock();

// The string members of every shard's "__metadata__", shard by shard in
// table order, each shard's in document order. has_any tells whether any
// shard has a "__metadata__" member at all.
std::vector<std::pair<std::string, std::string>> py_metadata(const py_model &m, bool &has_any);
