// Interposes the malloc family (the executable's definitions win over
// libc's for every library in the process) and forwards to glibc's own
// entry points, keeping a count of live bytes.
#include "heap_count.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ST_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ST_BENCH_SANITIZED 1
#endif

#ifdef ST_BENCH_SANITIZED
// The sanitizer owns malloc in such a build: nothing is counted.
void heap_reset() {}
heap_stats heap_read() { return {}; }
#else

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <malloc.h>
#include <new>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Counted only between heap_reset and heap_read, so that the timed loops pay
// nothing for it. Bytes freed in that window that were allocated before it
// make `live` go down, as the heap does.
std::atomic<bool> counting{false};
std::atomic<long long> live{0}, peak{0};
std::atomic<std::size_t> count{0};

void *note(void *p) {
    if (p != nullptr && counting.load(std::memory_order_relaxed)) {
        const long long now = live += static_cast<long long>(malloc_usable_size(p));
        long long old = peak.load();
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        count++;
    }
    return p;
}
void unnote(void *p) {
    if (p != nullptr && counting.load(std::memory_order_relaxed))
        live -= static_cast<long long>(malloc_usable_size(p));
}
} // namespace

void heap_reset() {
    live = 0;
    peak = 0;
    count = 0;
    counting = true;
}

heap_stats heap_read() {
    counting = false;
    return {static_cast<std::size_t>(peak.load()), count.load()};
}

extern "C" {
void *malloc(size_t n) {
    return note(__libc_malloc(n));
}
void *calloc(size_t a, size_t b) {
    return note(__libc_calloc(a, b));
}
void *realloc(void *p, size_t n) {
    unnote(p);
    void *q = __libc_realloc(p, n);
    if (q == nullptr && n != 0 && p != nullptr) {
        live += malloc_usable_size(p); // the old block is still there
        return nullptr;
    }
    return note(q);
}
void free(void *p) {
    unnote(p);
    __libc_free(p);
}
void *memalign(size_t a, size_t n) {
    return note(__libc_memalign(a, n));
}
void *aligned_alloc(size_t a, size_t n) {
    return note(__libc_memalign(a, n));
}
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = note(__libc_memalign(a, n));
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

void *operator new(std::size_t n) {
    void *p = malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n) {
    return operator new(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return malloc(n == 0 ? 1 : n);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return malloc(n == 0 ? 1 : n);
}
void *operator new(std::size_t n, std::align_val_t a) {
    void *p = aligned_alloc(static_cast<std::size_t>(a), n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n, std::align_val_t a) {
    return operator new(n, a);
}
void operator delete(void *p) noexcept {
    free(p);
}
void operator delete[](void *p) noexcept {
    free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
    free(p);
}

#endif
