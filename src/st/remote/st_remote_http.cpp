// Range and document GETs over libcurl: retries, resumption, and the checks
// that keep a wrong answer out of the caller's buffer.
#include "st/remote/st_remote_http.h"
#include "st/remote/st_remote_answer.h"
#include "st/st_fatal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <random>
#include <thread>

namespace st_internal {

namespace {

std::atomic<std::int64_t> st_requests{0}, st_bytes{0};

void st_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            st_fatal("st_open_url: libcurl could not be initialised\n");
    });
}

// What one attempt came to.
enum class st_try { ok, retry, fail };

// libcurl's callbacks: headers as they come, body bytes into the attempt.
size_t st_on_header(char *data, size_t size, size_t n, void *user) {
    static_cast<st_answer *>(user)->header_line(std::string_view(data, size * n));
    return size * n;
}

size_t st_on_body(char *data, size_t size, size_t n, void *user) {
    auto *a = static_cast<st_answer *>(user);
    st_bytes.fetch_add(static_cast<std::int64_t>(size * n), std::memory_order_relaxed);
    // 0 (fewer than given) breaks the transfer off: CURLE_WRITE_ERROR.
    return a->body(reinterpret_cast<const unsigned char *>(data), size * n) ? size * n : 0;
}

bool st_transient(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

} // namespace

void st_remote_count(std::int64_t requests, std::int64_t bytes) {
    st_requests.fetch_add(requests, std::memory_order_relaxed);
    st_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

st_remote_conf st_remote_resolve(const st_remote_opts &o) {
    st_remote_conf c;
    auto positive = [](auto v, const char *name) {
        if (v < 0)
            st_fatal("st_open_url: %s must be 0 (the default) or more, not %lld\n", name,
                     static_cast<long long>(v));
        return v > 0;
    };
    if (positive(o.first_range, "first_range")) c.first_range = o.first_range;
    if (positive(o.range, "range")) c.range = o.range;
    if (positive(o.concurrency, "concurrency")) c.concurrency = o.concurrency;
    if (c.concurrency > ST_LOAD_MAX_THREADS) c.concurrency = ST_LOAD_MAX_THREADS;
    if (positive(o.connect_timeout_ms, "connect_timeout_ms")) c.connect_timeout_ms = o.connect_timeout_ms;
    if (positive(o.low_speed_bytes, "low_speed_bytes")) c.low_speed_bytes = o.low_speed_bytes;
    if (positive(o.low_speed_time_s, "low_speed_time_s")) c.low_speed_time_s = o.low_speed_time_s;
    if (o.retries < -1)
        st_fatal("st_open_url: retries must be -1 (the default) or more, not %d\n", o.retries);
    if (o.retries >= 0) c.retries = o.retries;
    if (positive(o.backoff_ms, "backoff_ms")) c.backoff_ms = o.backoff_ms;
    if (positive(o.backoff_max_ms, "backoff_max_ms")) c.backoff_max_ms = o.backoff_max_ms;
    // As curl's own tool takes a bundle from the environment.
    c.ca_bundle = o.ca_bundle;
    for (const char *var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char *v = std::getenv(var);
        if (c.ca_bundle.empty() && v != nullptr && *v != '\0') c.ca_bundle = v;
    }
    c.bearer_token = o.bearer_token;
    return c;
}

// Idle handles (each keeps its connection open for the next request) and
// what they share: resolved names and TLS sessions.
struct st_remote_session::handle_pool {
    std::mutex mu;
    std::vector<CURL *> idle;
    CURLSH *share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user) {
        static_cast<handle_pool *>(user)->locks[data].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *user) {
        static_cast<handle_pool *>(user)->locks[data].unlock();
    }

    handle_pool() {
        share = curl_share_init();
        if (share == nullptr) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~handle_pool() {
        for (CURL *h : idle) curl_easy_cleanup(h);
        if (share != nullptr) curl_share_cleanup(share);
    }
    CURL *take() {
        {
            std::lock_guard<std::mutex> g(mu);
            if (!idle.empty()) {
                CURL *h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        // Null when libcurl cannot make one: the caller says so (it may be
        // a thread of the loader's pool, which must not end the process).
        return curl_easy_init();
    }
    void give(CURL *h) {
        std::lock_guard<std::mutex> g(mu);
        idle.push_back(h);
    }
};

namespace {

// A handle of the pool for one call, returned however the call ends.
struct st_handle {
    st_remote_session::handle_pool *pool;
    CURL *h;
    st_handle(st_remote_session::handle_pool *p) : pool(p), h(p->take()) {}
    ~st_handle() {
        if (h != nullptr) pool->give(h);
    }
};

} // namespace

// One request: its options, its headers and the answer's checks.
struct st_http_attempt {
    static st_try run(const st_remote_session &s, CURL *h, const st_remote_object &obj,
                      st_answer &a, std::string &why) {
        curl_easy_reset(h);
        char err[CURL_ERROR_SIZE] = "";
        const st_remote_conf &c = s.conf_;
        curl_easy_setopt(h, CURLOPT_URL, obj.url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // threads: no SIGALRM for timeouts
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, c.connect_timeout_ms);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, c.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, c.low_speed_time_s);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        // libcurl's receive buffer, from which the body is copied into the
        // destination: over loopback at 16 connections 64 KiB loaded a
        // 1 GiB shard 20-30% slower (more receive calls), 2 MiB no faster.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, st_on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, st_on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
        if (s.pool_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, s.pool_->share);
        if (!c.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_bundle.c_str());

        std::vector<std::string> lines = a.request_headers();
        if (!c.bearer_token.empty()) lines.push_back("Authorization: Bearer " + c.bearer_token);
        if (s.signer_) s.signer_(obj.url, lines);
        curl_slist *list = nullptr;
        for (const std::string &l : lines) list = curl_slist_append(list, l.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

        st_requests.fetch_add(1, std::memory_order_relaxed);
        const CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(list);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

        const bool whole = a.complete(); // checks an answer without a body too
        if (a.refused()) {
            why = obj.name + ": " + a.refusal();
            return st_try::fail;
        }
        if (a.status() != 0 && !a.success()) {
            why = obj.name + ": " + a.status_text();
            return a.status_retryable() ? st_try::retry : st_try::fail;
        }
        if (rc == CURLE_OK && whole) return st_try::ok;
        if (rc == CURLE_OK) {
            // The server ended the body early but cleanly (no length given).
            why = obj.name + ": the body ended after " + std::to_string(a.got()) + " of " +
                  std::to_string(a.expected()) + " bytes";
            return st_try::retry;
        }
        why = obj.name + ": " + (err[0] != '\0' ? std::string(err) : curl_easy_strerror(rc));
        return st_transient(rc) ? st_try::retry : st_try::fail;
    }
};

st_remote_session::st_remote_session(const st_remote_conf &conf, st_request_signer signer)
    : conf_(conf), signer_(std::move(signer)) {
    st_curl_global_init();
    pool_ = std::make_unique<handle_pool>();
}

st_remote_session::~st_remote_session() = default;

namespace {

// Waits before retry number `failures` (1, 2, ...): the backoff doubled
// each time up to its cap, less up to a quarter at random, so that the
// clients of one fleet that failed together do not come back together.
// A server that says when to come back (Retry-After, retry_after_ms >= 0)
// is waited for that long instead, within the same cap.
void st_backoff(const st_remote_conf &c, int failures, long retry_after_ms) {
    long ms = c.backoff_ms;
    for (int i = 1; i < failures && ms < c.backoff_max_ms; i++) ms *= 2;
    if (ms > c.backoff_max_ms) ms = c.backoff_max_ms;
    thread_local std::minstd_rand rng(std::random_device{}());
    ms -= static_cast<long>(rng() % (static_cast<unsigned long>(ms) / 4 + 1));
    if (retry_after_ms >= 0) ms = retry_after_ms < c.backoff_max_ms ? retry_after_ms : c.backoff_max_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string st_gave_up(const std::string &why, int attempts) {
    return attempts == 1 ? why : why + " (after " + std::to_string(attempts) + " attempts)";
}

} // namespace

bool st_remote_session::open_range(const st_remote_object &obj, std::int64_t want,
                                   std::string &into, st_pin &pin, std::string &why) const {
    st_handle h(pool_.get());
    if (h.h == nullptr) {
        why = obj.name + ": libcurl could not make a handle";
        return false;
    }
    long wait = -1; // the last answer's Retry-After
    for (int failures = 0;; failures++) {
        if (failures > 0) st_backoff(conf_, failures, wait);
        into.clear();
        st_answer a = st_answer::first(want, into);
        const st_try t = st_http_attempt::run(*this, h.h, obj, a, why);
        if (t == st_try::ok) {
            pin = a.pin();
            return true;
        }
        if (t == st_try::fail || failures == conf_.retries) {
            why = st_gave_up(why, failures + 1);
            return false;
        }
        wait = a.retry_after_ms();
    }
}

std::int64_t st_remote_session::read_range(const st_remote_object &obj, const st_pin &pin,
                                           unsigned char *dst, std::int64_t len, std::int64_t off,
                                           std::string &why, std::int64_t most) const {
    if (most <= 0) most = conf_.range;
    st_handle h(pool_.get());
    if (h.h == nullptr) {
        why = obj.name + ": libcurl could not make a handle";
        return 0;
    }
    std::int64_t done = 0;
    int failures = 0;
    while (done < len) {
        const std::int64_t ask = len - done < most ? len - done : most;
        st_answer a = st_answer::range(pin, off + done, ask, dst + done);
        const st_try t = st_http_attempt::run(*this, h.h, obj, a, why);
        // Every byte written is a byte of the range asked for, from an
        // answer whose headers were checked before the first of them:
        // what a broken body delivered stays, and the retry asks for the rest.
        done += a.got();
        if (t == st_try::ok) {
            failures = 0;
            continue;
        }
        if (t == st_try::fail || failures == conf_.retries) {
            why = st_gave_up(why, failures + 1);
            return done;
        }
        failures++;
        st_backoff(conf_, failures, a.retry_after_ms());
    }
    return done;
}

long st_remote_session::get_doc(const st_remote_object &obj, std::string &into,
                                std::string &why) const {
    st_handle h(pool_.get());
    if (h.h == nullptr) {
        why = obj.name + ": libcurl could not make a handle";
        return 0;
    }
    long wait = -1; // the last answer's Retry-After
    for (int failures = 0;; failures++) {
        if (failures > 0) st_backoff(conf_, failures, wait);
        into.clear();
        st_answer a = st_answer::doc(into);
        const st_try t = st_http_attempt::run(*this, h.h, obj, a, why);
        if (t == st_try::ok) return 200;
        if (t == st_try::fail || failures == conf_.retries) {
            why = st_gave_up(why, failures + 1);
            return a.refused() ? 0 : a.status();
        }
        wait = a.retry_after_ms();
    }
}

} // namespace st_internal

st_remote_counters st_remote_get_counters() {
    return {st_internal::st_requests.load(), st_internal::st_bytes.load()};
}

void st_remote_reset_counters() {
    st_internal::st_requests.store(0);
    st_internal::st_bytes.store(0);
}
