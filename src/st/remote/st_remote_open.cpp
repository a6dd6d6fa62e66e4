// st_open_url: the shards a URL names, their first ranges fetched at once,
// then each header loaded as a local shard's is, with the URL as its path.
#include "st_reader/st_remote.h"
#include "st/remote/st_remote_s3.h"
#include "st/remote/st_remote_site.h"
#include "st/remote/st_remote_shards.h"
#include "st/remote/st_remote_source.h"
#include "st/check/st_check_internal.h"
#include "st/st_fatal.h"
#include "st/st_index_file.h"
#include "json/json.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <string_view>
#include <thread>

using namespace st_internal;

bool st_is_url(const char *path) {
    if (path == nullptr) return false;
    for (const char *scheme : {"http://", "https://", "s3://", "hf://"})
        if (std::strncmp(path, scheme, std::strlen(scheme)) == 0) return true;
    return false;
}

namespace {

constexpr const char st_index_name[] = "model.safetensors.index.json";

bool st_ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A shard name an index may give: a file of the index's own directory.
// Anything else (a path, "..", a control byte) could make the reader fetch
// an object the model's owner did not put beside the index.
bool st_plain_shard_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !st_ends_with(name, ".safetensors"))
        return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The distinct shard files an index's weight_map names, in strcmp order
// (the order st_open_dir loads a directory's shards in).
std::vector<std::string> st_index_shards(const std::string &name, const std::string &text) {
    st_index_file f;
    f.path = name;
    f.text = text;
    std::string problem;
    if (st_index_parse(f, problem) != st_index_state::ok)
        st_fatal("%s: %s\n", name.c_str(), problem.c_str());
    const j_val *map = f.map;
    std::set<std::string> files;
    for (int i = 0; i < map->n; i++) {
        const j_val *v = map->vals[i];
        const std::string key(map->keys[i], j_str_len(map->keys[i]));
        if (v->kind != J_STR)
            st_fatal("%s: tensor '%s': weight_map value is not a shard file name (a string)\n",
                     name.c_str(), key.c_str());
        const std::string file(v->str, j_str_len(v->str));
        if (!st_plain_shard_name(file))
            st_fatal("%s: tensor '%s': weight_map names '%s', which is not a .safetensors file "
                     "beside the index\n",
                     name.c_str(), key.c_str(), file.c_str());
        files.insert(file);
        if (files.size() > static_cast<std::size_t>(ST_REMOTE_MAX_SHARDS))
            st_fatal("%s: names more than %d shards: raise ST_MAX_SHARDS\n", name.c_str(),
                     ST_REMOTE_MAX_SHARDS);
    }
    return {files.begin(), files.end()};
}

std::string st_dir_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The objects of the model the site's path names: its paths in the site, in
// load order.
std::vector<std::string> st_model_paths(const st_remote_session &session, const st_remote_site &site,
                                        const char *url, st_remote_opened &out) {
    const std::string &p = site.path;
    if (st_ends_with(p, ".safetensors")) return {p};
    std::string dir, text, why;
    if (st_ends_with(p, ".json")) {
        const st_remote_object idx = site.object(p, true);
        if (session.get_doc(idx, text, why) != 200) st_fatal("%s\n", why.c_str());
        dir = st_dir_of(p);
        std::vector<std::string> files = st_index_shards(idx.name, text);
        for (std::string &f : files) f = dir + f;
        out.index_name = idx.name;
        out.index_text = std::move(text);
        return files;
    }
    if (!p.empty() && p.back() != '/')
        st_fatal("%s: names no model: give a .safetensors file, an index (.json) or a directory "
                 "(ending in '/')\n",
                 url);
    // A directory: its index, or without one (404, or 403 from a store that
    // hides missing keys) its one shard or, in a bucket, its listing.
    const st_remote_object idx = site.object(p + st_index_name);
    const long status = session.get_doc(idx, text, why);
    if (status == 200) {
        std::vector<std::string> files = st_index_shards(idx.name, text);
        for (std::string &f : files) f = p + f;
        out.index_name = idx.name;
        out.index_text = std::move(text);
        return files;
    }
    if (status != 404 && status != 403) st_fatal("%s\n", why.c_str());
    if (site.kind != st_site_kind::s3) return {p + "model.safetensors"};
    std::vector<std::string> keys;
    if (!st_s3_list(session, site, p, keys, why)) st_fatal("%s\n", why.c_str());
    // A listed name is taken only where an index could give it: a plain
    // file name (its bytes go into every message about the shard).
    std::erase_if(keys, [&](const std::string &k) { return !st_plain_shard_name(k.substr(p.size())); });
    if (keys.empty()) st_fatal("%s: holds no index and no .safetensors object\n", url);
    std::sort(keys.begin(), keys.end(),
              [](const std::string &a, const std::string &b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    return keys;
}

// The first range of every shard, fetched by up to `concurrency` threads at
// once (a model of many shards would otherwise wait one round trip per
// shard). The first failure in load order is reported.
std::vector<std::unique_ptr<st_remote_shard>>
st_open_shards(const std::shared_ptr<const st_remote_session> &session,
               const std::vector<st_remote_object> &objs) {
    const std::size_t n = objs.size();
    std::vector<std::unique_ptr<st_remote_shard>> shards(n);
    std::vector<std::string> whys(n);
    std::atomic<std::size_t> next{0};
    // Nothing may leave a thread: a failure is kept as its line.
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                shards[i] = st_remote_shard::open(session, objs[i], whys[i]);
            } catch (const std::bad_alloc &) {
                whys[i] = objs[i].name + ": out of memory while opening the model";
            }
        }
    };
    std::size_t threads = static_cast<std::size_t>(session->conf().concurrency);
    if (threads > n) threads = n;
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; t++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // the threads that did start (and this one) share the work
        }
    }
    work();
    for (std::thread &t : pool) t.join();
    for (std::size_t i = 0; i < n; i++)
        if (!shards[i]) st_fatal("%s\n", whys[i].c_str());
    return shards;
}

// A strict open: the checker over the shards' headers (read again from the
// first bytes they keep, so at no cost of requests), the names repeated
// across shards, and the index against them; its first problem ends the open.
void st_strict_check(const st_remote_opened &o) {
    st_check_report report;
    st_checker c{report, st_check_options{0, 0}};
    c.first_only = true;
    st_header_view view;
    for (std::size_t i = 0; i < o.names.size() && !c.done(); i++)
        st_check_fd(c, o.names[i], o.names[i].substr(o.names[i].rfind('/') + 1), o.fds[i], view);
    if (!c.done()) st_check_repeats(c);
    if (!c.done() && !o.index_name.empty()) st_check_index_text(c, o.index_name, o.index_text);
    st_check_fail_first(report);
}

void st_open_url_impl(st_model &model, const char *url, const st_remote_opts &ropts,
                      const st_open_opts &opts) {
    st_init(model);
    st_remote_opened opened;
    st_remote_open_shards(url, ropts, opened);
    if (opts.strict) st_strict_check(opened);
    // Every shard is registered as loaded, so that its tensors' table rows
    // are those a local open makes; a strict open's checks are done above.
    st_open_opts each = opts;
    each.strict = false;
    // each_shard_strict as a directory's open has it: every shard judged
    // from the first bytes it keeps (no request), the first problem told
    // once the model is whole.
    each.each_shard_strict = false;
    st_check_report alone;
    st_header_view view;
    for (std::size_t i = 0; i < opened.names.size(); i++) {
        const int fd = opened.fds[i];
        opened.fds[i] = -1; // the model's from here on
        st_shard_register_source(model, opened.names[i].c_str(), fd);
        st_load_shard(model, opened.names[i].c_str(), each);
        if (opts.each_shard_strict && !opts.strict && alone.problems.empty())
            st_check_shard_alone(alone, opened.names[i], fd, view);
        st_remote_drop_prefix(fd);
    }
    st_build_index(model);
    st_check_fail_first(alone);
}

} // namespace

namespace st_internal {

st_remote_opened::~st_remote_opened() {
    for (const int fd : fds)
        if (fd != -1) st_source_drop(fd);
}

void st_remote_drop_prefix(int fd) {
    if (const auto *s = dynamic_cast<const st_remote_shard *>(st_source_of(fd))) s->drop_prefix();
}

void st_remote_open_shards(const char *url, const st_remote_opts &ropts, st_remote_opened &out) {
    st_remote_conf conf = st_remote_resolve(ropts);
    st_remote_site site;
    std::string why;
    if (!st_remote_site_of(url, ropts, conf, site, why)) st_fatal("%s\n", why.c_str());
    auto session = std::make_shared<const st_remote_session>(conf, site.signer);
    const std::vector<std::string> paths = st_model_paths(*session, site, url, out);
    std::vector<st_remote_object> objs;
    for (const std::string &p : paths) objs.push_back(site.object(p, p == site.path));
    std::vector<std::unique_ptr<st_remote_shard>> shards = st_open_shards(session, objs);
    for (std::size_t i = 0; i < shards.size(); i++) {
        out.names.push_back(objs[i].name);
        out.fds.push_back(st_source_add(std::move(shards[i])));
    }
}

} // namespace st_internal

void st_open_url(st_model &model, const char *url, const st_remote_opts &ropts,
                 const st_open_opts &opts) {
    if (url == nullptr) st_fatal("st_open_url: no URL\n");
    try {
        st_open_url_impl(model, url, ropts, opts);
    } catch (const std::bad_alloc &) {
        st_close(model);
        st_fatal("%s: out of memory while opening the model\n", url);
    } catch (...) {
        st_close(model);
        throw;
    }
}
