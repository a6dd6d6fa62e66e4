// URLs: the shards of a remote model as the tool's shards, their sources in
// place of descriptors, and --check over them. Built with the remote library
// where there is one (ST_INSPECT_REMOTE); without it a URL is refused.
#include "inspect.h"
#include "st/check/st_check_internal.h"
#include "st/st_source.h"
#ifdef ST_INSPECT_REMOTE
#include "st/remote/st_remote_shards.h"
#endif

using namespace st_internal;

bool inspect_is_url(const std::string &target) {
    for (const char *scheme : {"http://", "https://", "s3://", "hf://"})
        if (target.rfind(scheme, 0) == 0) return true;
    return false;
}

std::string inspect_read_line(const char *line, const std::string &path) {
    std::string s = line;
    const std::string named = ": " + path + ": ";
    const std::size_t label_end = s.find(": ");
    if (s.rfind("pread ", 0) == 0 && label_end != std::string::npos &&
        s.compare(label_end, named.size(), named) == 0)
        s.erase(label_end, named.size() - 2);
    return s;
}

void inspect_load_url(inspect_model &m, const std::string &target, bool strict) {
#ifndef ST_INSPECT_REMOTE
    (void)m;
    (void)strict;
    throw inspect_failure{target + ": this st_inspect is built without remote models (libcurl)"};
#else
    st_remote_opened opened;
    st_remote_open_shards(target.c_str(), st_remote_opts{}, opened);
    m.target = target;
    m.remote = true;
    m.is_dir = !opened.index_name.empty();
    m.index_name = opened.index_name;
    m.index_text = std::move(opened.index_text);
    for (std::size_t i = 0; i < opened.names.size(); i++) {
        auto s = std::make_unique<inspect_shard>();
        s->path = opened.names[i];
        s->file = s->path.substr(s->path.rfind('/') + 1);
        s->fd = opened.fds[i];
        opened.fds[i] = -1; // the shard's from here on
        m.shards.push_back(std::move(s));
    }
    // The first bytes each source keeps serve the header's reads, and stay
    // for --check, which reads the headers again through the checker.
    for (const auto &s : m.shards) inspect_load_header(*s, strict);
#endif
}

st_check_report inspect_check_url(const inspect_model &m, const st_check_options &opts) {
    st_check_report report;
    st_checker c{report, opts};
    st_header_view view;
    for (const auto &s : m.shards) {
        st_check_fd(c, s->path, s->file, s->fd, view);
        st_check_flush_caps(c);
    }
    st_check_repeats(c);
    if (!m.index_name.empty()) st_check_index_text(c, m.index_name, m.index_text);
    st_check_flush_caps(c);
    return report;
}
