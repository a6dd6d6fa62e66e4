// st_open_url: a remote model into the model record.
#include "st_reader/st_remote.h"
#include "st/st_fatal.h"

#include <cstring>

using namespace st_internal;

bool st_is_url(const char *path) {
    for (const char *scheme : {"http://", "https://", "s3://", "hf://"})
        if (std::strncmp(path, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

void st_open_url(st_model &model, const char *url, const st_remote_opts &, const st_open_opts &) {
    st_close(model);
    st_fatal("%s: remote models are not read yet\n", url);
}

st_remote_counters st_remote_get_counters() {
    return {};
}

void st_remote_reset_counters() {}
