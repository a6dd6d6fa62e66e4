// Merging a scan's runs of bytes into per-tensor figures, in byte order,
// whatever order the reading threads finish them in. Internal to the reader.
#pragma once

#include "st/stats/st_stats_internal.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
namespace st_internal {

class st_stats_fold {
  public:
    // Tensor i of the scan: its dtype, element count and byte length.
    void add_tensor(st_stats_code code, std::int64_t numel, std::int64_t nbytes);
    // The loader's visitor (st_load_visit): takes the figures of one run in
    // the reading thread, then merges them under the lock. Never throws; an
    // allocation that fails is reported by results().
    static void visit(void *fold, int tensor, std::int64_t begin, const unsigned char *bytes,
                      std::int64_t len);
    // After the scan, in the calling thread: the figures of every tensor.
    std::vector<st_stats> results() const;

  private:
    // Bytes [begin, end) of a tensor: the partial element at their head,
    // the whole elements after it (acc) and the partial one at their tail.
    struct run {
        std::int64_t begin = 0, end = 0;
        unsigned char head[8] = {}, tail[8] = {};
        int head_len = 0, tail_len = 0;
        st_stats_acc acc;
    };
    struct tensor {
        st_stats_code code = st_stats_code::none;
        int size = 0;
        std::int64_t numel = 0;
        std::int64_t value_bytes = 0; // bytes of the elements looked at: a multiple of size
        // Under mu_: the bytes merged so far, [0, next), and the partial
        // element at their end.
        std::int64_t next = 0;
        unsigned char carry[8] = {};
        int carry_len = 0;
        st_stats_acc acc;
    };
    void take(tensor &t, const run &r);

    std::vector<tensor> tensors_;
    std::mutex mu_;
    // Under mu_: runs that came before the run ending where they begin, by
    // (tensor, begin). Pieces are taken in order, so this holds only runs
    // finished while an earlier piece of the same tensor is still read.
    std::map<std::pair<int, std::int64_t>, run> waiting_;
    bool no_memory_ = false;
};

} // namespace st_internal
#pragma GCC visibility pop
