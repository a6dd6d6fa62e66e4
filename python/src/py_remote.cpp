// st_reader.remote_options(): the fields of st_remote_opts, by name, for
// every later open of a URL in the process. A name that is no option, or a
// value of the wrong kind, is refused whole: nothing is changed by a call
// that fails.
#include "py_remote.h"

#include "py_convert.h"

#include "st/st_fatal.h"

#include "st_reader/st_check.h"

#if ST_PY_REMOTE
#include "st/check/st_check_internal.h"
#include "st/remote/st_remote_shards.h"
#include "st_reader/st_remote.h"
#endif

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <mutex>

namespace py = pybind11;
using namespace st_internal;

namespace {

#if ST_PY_REMOTE
std::mutex &opts_lock() {
    static std::mutex m;
    return m;
}

st_remote_opts &process_opts() {
    static st_remote_opts opts;
    return opts;
}

std::int64_t py_int_option(const std::string &key, const py::handle &v, std::int64_t lo,
                           std::int64_t hi) {
    if (PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr()))
        st_fatal("st_reader: remote option %s must be an integer, not %s\n", key.c_str(),
                 Py_TYPE(v.ptr())->tp_name);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || n < lo || n > hi)
        st_fatal("st_reader: remote option %s must be from %lld to %lld, not %s\n", key.c_str(),
                 static_cast<long long>(lo), static_cast<long long>(hi),
                 py::str(v).cast<std::string>().c_str());
    return n;
}

std::string py_text_option(const std::string &key, const py::handle &v) {
    if (!PyUnicode_Check(v.ptr()))
        st_fatal("st_reader: remote option %s must be a str, not %s\n", key.c_str(),
                 Py_TYPE(v.ptr())->tp_name);
    std::string s = py_bytes(py::reinterpret_borrow<py::str>(v));
    if (s.find('\0') != std::string::npos)
        st_fatal("st_reader: remote option %s holds a NUL byte\n", key.c_str());
    return s;
}

void py_set_option(st_remote_opts &o, const std::string &key, const py::handle &v) {
    // 0 (or "") keeps the library's default, as in st_remote_opts itself.
    if (key == "first_range") o.first_range = py_int_option(key, v, 0, INT64_MAX);
    else if (key == "range") o.range = py_int_option(key, v, 0, INT64_MAX);
    else if (key == "concurrency") o.concurrency = static_cast<int>(py_int_option(key, v, 0, INT_MAX));
    else if (key == "connect_timeout_ms") o.connect_timeout_ms = py_int_option(key, v, 0, LONG_MAX);
    else if (key == "low_speed_bytes") o.low_speed_bytes = py_int_option(key, v, 0, LONG_MAX);
    else if (key == "low_speed_time_s") o.low_speed_time_s = py_int_option(key, v, 0, LONG_MAX);
    else if (key == "retries") o.retries = static_cast<int>(py_int_option(key, v, -1, INT_MAX));
    else if (key == "backoff_ms") o.backoff_ms = py_int_option(key, v, 0, LONG_MAX);
    else if (key == "backoff_max_ms") o.backoff_max_ms = py_int_option(key, v, 0, LONG_MAX);
    else if (key == "ca_bundle") o.ca_bundle = py_text_option(key, v);
    else if (key == "aws_access_key_id") o.aws_access_key_id = py_text_option(key, v);
    else if (key == "aws_secret_access_key") o.aws_secret_access_key = py_text_option(key, v);
    else if (key == "aws_session_token") o.aws_session_token = py_text_option(key, v);
    else if (key == "aws_region") o.aws_region = py_text_option(key, v);
    else if (key == "aws_profile") o.aws_profile = py_text_option(key, v);
    else if (key == "endpoint_url") o.endpoint_url = py_text_option(key, v);
    else if (key == "bearer_token") o.bearer_token = py_text_option(key, v);
    else st_fatal("st_reader: no remote option is named %s\n", st_nul_visible(key).c_str());
}
#endif

// Sets the given options (the rest stay as they are); reset=True first
// returns every option to its default. Returns nothing.
void py_remote_options(bool reset, const py::kwargs &kw) {
#if ST_PY_REMOTE
    st_remote_opts next;
    {
        const std::lock_guard<std::mutex> lock(opts_lock());
        if (!reset) next = process_opts();
    }
    for (const auto &item : kw) py_set_option(next, py_bytes(py::str(item.first)), item.second);
    const std::lock_guard<std::mutex> lock(opts_lock());
    process_opts() = next;
#else
    (void)reset;
    (void)kw;
    st_fatal("st_reader: this build of st_reader reads no URLs (built without libcurl)\n");
#endif
}

} // namespace

#if ST_PY_REMOTE
namespace {
st_remote_opts current_opts() {
    const std::lock_guard<std::mutex> lock(opts_lock());
    return process_opts();
}
} // namespace
#endif

void py_open_url(st_model &model, const std::string &url, const st_open_opts &opts) {
#if ST_PY_REMOTE
    st_open_url(model, url.c_str(), current_opts(), opts);
#else
    (void)model;
    (void)opts;
    st_fatal("st_reader: %s: this build of st_reader reads no URLs (built without libcurl)\n",
             st_nul_visible(url).c_str());
#endif
}

st_check_report py_check_url(const std::string &url) {
    st_check_report report;
#if ST_PY_REMOTE
    st_remote_opened opened;
    st_remote_open_shards(url.c_str(), current_opts(), opened);
    st_checker c{report, st_check_options{}};
    st_header_view view;
    for (std::size_t i = 0; i < opened.names.size(); i++) {
        const std::string &name = opened.names[i];
        st_check_fd(c, name, name.substr(name.rfind('/') + 1), opened.fds[i], view);
        st_check_flush_caps(c);
    }
    st_check_repeats(c);
    if (!opened.index_name.empty()) st_check_index_text(c, opened.index_name, opened.index_text);
    st_check_flush_caps(c);
#else
    st_fatal("st_reader: %s: this build of st_reader reads no URLs (built without libcurl)\n",
             st_nul_visible(url).c_str());
#endif
    return report;
}

void py_register_remote(py::module_ &mod) {
    mod.def("remote_options", &py_remote_options, py::arg("reset") = false);
    mod.attr("reads_urls") = py::bool_(ST_PY_REMOTE != 0);
}
