// How the module reaches remote models: the options every open of a URL
// takes, set for the process with st_reader.remote_options().
#pragma once

#include "st_reader/st.h"

#include <string>

namespace pybind11 {
class module_;
}

struct st_model;

// Opens the remote model url into model with the process's options.
void py_open_url(st_model &model, const std::string &url, const st_open_opts &opts);

// remote_options(**options) in the module.
void py_register_remote(pybind11::module_ &mod);

struct st_check_report;

// The checks of st_reader.check() for the remote model url: every shard's
// header from its first range (at most two requests a shard), the names
// across shards and the index, with the process's options. Failures to
// reach the model throw st_error with the URL.
st_check_report py_check_url(const std::string &url);
