#include "remote_env.h"

#include "json/json.h"

#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace st_internal;

namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const j_val *member(const j_val *obj, const std::string &key) {
    if (obj == nullptr || obj->kind != J_OBJ) return nullptr;
    for (int i = 0; i < obj->n; i++)
        if (key == std::string(obj->keys[i], j_str_len(obj->keys[i]))) return obj->vals[i];
    return nullptr;
}

std::string text(const j_val *v) {
    return v != nullptr && v->kind == J_STR ? std::string(v->str, j_str_len(v->str)) : "";
}

size_t collect(char *p, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(p, size * n);
    return size * n;
}

std::string curl_call(const std::string &url, const std::string *post) {
    CURL *h = curl_easy_init();
    std::string out;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (post != nullptr) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->c_str());
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("proxy control " + url + ": " + curl_easy_strerror(rc));
    return out;
}

} // namespace

bool remote_state_load(remote_state &s) {
    const char *dir = std::getenv("ST_REMOTE_STATE");
    if (dir == nullptr || *dir == '\0') return false;
    s.dir = dir;
    const std::string doc = read_text(s.dir + "/state.json");
    j_arena arena;
    j_ctx ctx;
    ctx.p = doc.c_str();
    ctx.arena = &arena;
    const j_val *root = j_parse_val(ctx);
    s.root = text(member(root, "root"));
    s.ca = text(member(root, "ca"));
    s.http = text(member(root, "http"));
    s.https = text(member(root, "https"));
    const j_val *proxy = member(root, "proxy");
    s.proxy_http = text(member(proxy, "http"));
    s.proxy_s3 = text(member(proxy, "s3"));
    s.control = text(member(proxy, "control"));
    const j_val *s3 = member(root, "s3");
    s.has_s3 = s3 != nullptr && s3->kind == J_OBJ;
    if (s.has_s3) {
        s.s3_endpoint = text(member(s3, "endpoint"));
        s.s3_region = text(member(s3, "region"));
        s.s3_bucket = text(member(s3, "bucket"));
        s.s3_key_id = text(member(s3, "access_key_id"));
        s.s3_secret = text(member(s3, "secret_access_key"));
    }
    return !s.root.empty() && !s.http.empty();
}

std::string proxy_control(const remote_state &s, const std::string &path, const std::string &body) {
    return curl_call(s.control + path, &body);
}

namespace {
// One listener's record in the proxy's counts (/stats), parsed into arena.
const j_val *listener_stats(const remote_state &s, const std::string &listener, j_arena &arena) {
    const std::string doc = curl_call(s.control + "/stats", nullptr);
    j_ctx ctx;
    ctx.p = doc.c_str();
    ctx.arena = &arena;
    return member(j_parse_val(ctx), listener);
}
} // namespace

long proxy_requests(const remote_state &s, const std::string &listener) {
    j_arena arena;
    const j_val *n = member(listener_stats(s, listener, arena), "requests");
    return n != nullptr && n->kind == J_NUM ? static_cast<long>(n->num) : -1;
}

std::vector<std::string> proxy_ranges(const remote_state &s, const std::string &listener,
                                      const std::string &part) {
    j_arena arena;
    const j_val *log = member(listener_stats(s, listener, arena), "log");
    std::vector<std::string> out;
    for (int i = 0; log != nullptr && log->kind == J_ARR && i < log->n; i++) {
        const j_val *row = log->vals[i];
        if (row->kind != J_ARR || row->n < 3) continue;
        if (text(row->vals[1]).find(part) != std::string::npos) out.push_back(text(row->vals[2]));
    }
    return out;
}

void s3_put(const remote_state &s, const std::string &key, const std::string &file) {
    const std::string cmd = std::string(ST_TEST_PYTHON) + " " + ST_TEST_SERVERS_PY + " --state '" + s.dir +
                            "' s3-put '" + key + "' '" + file + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("s3-put failed: " + cmd);
}

www_dir::www_dir(const remote_state &s) {
    std::string tmpl = s.root + "/cpp_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp under " + s.root);
    path_ = tmpl;
    name_ = path_.substr(path_.rfind('/') + 1);
    chmod(path_.c_str(), 0755);
}

www_dir::~www_dir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string make_shard(const std::vector<tensor_spec> &tensors, unsigned seed, std::size_t pad) {
    std::string header = "{", data;
    for (const tensor_spec &t : tensors) {
        std::int64_t n = t.elem_bytes;
        std::string shape;
        for (std::int64_t d : t.shape) {
            n *= d;
            shape += (shape.empty() ? "" : ",") + std::to_string(d);
        }
        if (header.size() > 1) header += ",";
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + shape +
                  "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
                  std::to_string(data.size() + static_cast<std::size_t>(n)) + "]}";
        for (std::int64_t i = 0; i < n; i++)
            data.push_back(static_cast<char>((static_cast<std::uint64_t>(i) * 131 + seed * 17 + data.size()) & 0xff));
    }
    header += "}" + std::string(pad, ' ');
    std::string out(8, '\0');
    for (int i = 0; i < 8; i++) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    return out + header + data;
}

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string make_index(const std::map<std::string, std::string> &weight_map) {
    std::string s = "{\"metadata\":{},\"weight_map\":{";
    bool first = true;
    for (const auto &[k, v] : weight_map) {
        s += (first ? "\"" : ",\"") + k + "\":\"" + v + "\"";
        first = false;
    }
    return s + "}}";
}

std::string fatal_line(const std::function<void()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        fn();
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? out : "";
}
