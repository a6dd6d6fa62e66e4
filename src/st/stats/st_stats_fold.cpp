// Per-tensor figures from a scan's runs of bytes, merged in byte order so
// that the result does not depend on the number of threads.
#include "st/stats/st_stats_fold.h"
#include "st/st_fatal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace st_internal {

void st_stats_fold::add_tensor(st_stats_code code, std::int64_t numel, std::int64_t nbytes) {
    tensor t;
    t.code = code;
    t.size = st_stats_code_size(code);
    t.numel = numel;
    if (t.size > 0) {
        // The elements whose bytes are all there, at most numel; the
        // division keeps numel * size from being formed when it could
        // overflow.
        const std::int64_t whole = nbytes / t.size;
        t.value_bytes = std::min(whole, numel) * t.size;
    }
    tensors_.push_back(t);
}

void st_stats_fold::visit(void *context, int index, std::int64_t begin, const unsigned char *bytes,
                          std::int64_t len) {
    st_stats_fold &f = *static_cast<st_stats_fold *>(context);
    tensor &t = f.tensors_[static_cast<std::size_t>(index)];
    if (t.size == 0 || begin >= t.value_bytes) return;
    run r;
    r.begin = begin;
    r.end = std::min(begin + len, t.value_bytes); // both within the tensor's bytes
    // The head runs to the next element boundary (or the run's end).
    const std::int64_t to_boundary = (t.size - begin % t.size) % t.size;
    r.head_len = static_cast<int>(std::min(to_boundary, r.end - begin));
    std::memcpy(r.head, bytes, static_cast<std::size_t>(r.head_len));
    const std::int64_t first = begin + r.head_len; // an element boundary when < end
    if (first < r.end) {
        const std::int64_t whole = (r.end - first) / t.size;
        st_stats_elements(t.code, bytes + r.head_len, whole, r.acc, true);
        r.tail_len = static_cast<int>(r.end - first - whole * t.size);
        std::memcpy(r.tail, bytes + (r.end - begin - r.tail_len),
                    static_cast<std::size_t>(r.tail_len));
    }
    std::lock_guard<std::mutex> lock(f.mu_);
    try {
        if (t.next != r.begin) {
            f.waiting_.emplace(std::make_pair(index, r.begin), r);
            return;
        }
        f.take(t, r);
        for (auto it = f.waiting_.find({index, t.next}); it != f.waiting_.end();
             it = f.waiting_.find({index, t.next})) {
            f.take(t, it->second);
            f.waiting_.erase(it);
        }
    } catch (const std::bad_alloc &) {
        f.no_memory_ = true;
    }
}

void st_stats_fold::take(tensor &t, const run &r) {
    // carry holds bytes [next - carry_len, next) of one element and the head
    // runs to that element's end at most, so the two fit in one element.
    std::memcpy(t.carry + t.carry_len, r.head, static_cast<std::size_t>(r.head_len));
    t.carry_len += r.head_len;
    if (t.carry_len == t.size) {
        st_stats_acc one;
        st_stats_elements(t.code, t.carry, 1, one, true);
        st_stats_merge(t.acc, one);
        t.carry_len = 0;
    }
    st_stats_merge(t.acc, r.acc);
    // A tail follows whole elements (or an element completed by the head),
    // so the carry is empty here whenever there is one.
    std::memcpy(t.carry + t.carry_len, r.tail, static_cast<std::size_t>(r.tail_len));
    t.carry_len += r.tail_len;
    t.next = r.end;
}

std::vector<st_stats> st_stats_fold::results() const {
    if (no_memory_) st_fatal("st_stats: out of memory for the figures of the pieces read\n");
    std::vector<st_stats> out;
    out.reserve(tensors_.size());
    for (const tensor &t : tensors_) out.push_back(st_stats_result(t.code, t.numel, t.acc));
    return out;
}

} // namespace st_internal
