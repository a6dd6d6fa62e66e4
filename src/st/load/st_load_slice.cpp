// Slice loads: a range along one dimension of a tensor, resolved into the
// ranges of the file that hold it and read by the loader's pool.
#include "st/load/st_load_internal.h"
#include "st/st_fatal.h"
#include "st/st_span_check.h"
#include "st_reader/st_header.h"

#include <string>
#include <vector>

using namespace st_internal;

namespace {

// The product of dims[begin, end); false when it does not fit in int64.
bool st_dims_product(std::span<const std::int64_t> dims, std::size_t begin, std::size_t end,
                     std::int64_t &out) {
    out = 1;
    for (std::size_t i = begin; i < end; i++)
        if (__builtin_mul_overflow(out, dims[i], &out)) return false;
    return true;
}

// Checks one slice (position i of the list) and says where its bytes are.
st_slice_plan st_slice_resolve(const st_model &model, const st_slice_item &s, std::size_t i) {
    if (s.name == nullptr) st_fatal("st_load: slice %zu has no name\n", i);
    const st_tensor *t = st_find(model, s.name);
    if (t == nullptr) st_fatal("missing tensor: %s\n", s.name);
    return st_slice_plan_of(*t, s);
}

} // namespace

st_slice_plan st_internal::st_slice_plan_of(const st_tensor &t, const st_slice_item &s) {
    const std::span<const std::int64_t> dims = st_shape(t);
    if (dims.empty())
        st_fatal("st_load: tensor '%s' is a scalar: it has no dimension to slice\n", s.name);
    if (s.dim < 0 || static_cast<std::size_t>(s.dim) >= dims.size())
        st_fatal("st_load: tensor '%s' has %zu dimensions: no dimension %d\n", s.name, dims.size(),
                 s.dim);
    // The shape must account for the tensor's bytes exactly, or the offsets
    // worked out from it would point outside the tensor (or inside another).
    const std::string problem = st_span_problem(t);
    if (!problem.empty()) st_fatal("st_load: tensor '%s': %s\n", s.name, problem.c_str());
    const std::int64_t numel = t.numel; // the shape's product, as the check found
    const auto d = static_cast<std::size_t>(s.dim);
    const std::int64_t size = dims[d];
    if (s.start < 0 || s.stop < s.start || s.stop > size)
        st_fatal("st_load: tensor '%s': range [%lld, %lld) lies outside dimension %d of size "
                 "%lld\n",
                 s.name, static_cast<long long>(s.start), static_cast<long long>(s.stop), s.dim,
                 static_cast<long long>(size));
    st_slice_plan p;
    p.tensor = &t;
    // No elements: nothing to read (and the products below may not fit).
    if (numel == 0 || s.start == s.stop) return p;
    // numel > 0: every partial product divides it, so none overflows.
    std::int64_t inner = 0, outer = 0;
    st_dims_product(dims, d + 1, dims.size(), inner);
    st_dims_product(dims, 0, d, outer);
    const int bits = st_format_dtype_bits(t.format_dtype);
    // inner x bits in whole bytes, without forming inner x bits (which may
    // pass 2^63 for a byte count below it): inner = 8q + r.
    if ((inner % 8) * bits % 8 != 0)
        st_fatal("st_load: tensor '%s': an index of dimension %d is %lld elements of %d bits, "
                 "not whole bytes\n",
                 s.name, s.dim, static_cast<long long>(inner), bits);
    // row <= nbytes / size, and every product below is at most nbytes.
    const std::int64_t row = inner / 8 * bits + (inner % 8) * bits / 8;
    p.stride = size * row;
    p.first = s.start * row;
    p.run_bytes = (s.stop - s.start) * row;
    p.runs = outer;
    // Runs that follow one another in the file are one range.
    if (p.run_bytes == p.stride || outer == 1) {
        p.run_bytes *= outer;
        p.runs = 1;
    }
    return p;
}

void st_internal::st_slice_count_runs(std::int64_t &runs, const st_slice_plan &p, std::size_t i,
                                      const char *name) {
    // runs <= ST_LOAD_MAX_RUNS before each addition keeps the sum in range.
    if (p.runs > ST_LOAD_MAX_RUNS - runs)
        st_fatal("st_load: the slices are more than %lld ranges of the files (slice %zu of "
                 "'%s' is %lld): load fewer at a time\n",
                 static_cast<long long>(ST_LOAD_MAX_RUNS), i, name,
                 static_cast<long long>(p.runs));
    runs += p.runs;
}

void st_internal::st_slice_add(st_load_job &job, const st_slice_plan &p, void *dst) {
    auto *to = static_cast<unsigned char *>(dst);
    // Every offset lies inside the tensor, whose end is a file offset, and
    // every destination inside the slice's bytes.
    for (std::int64_t r = 0; r < p.runs; r++)
        job.add(p.tensor->fd, p.tensor->offset + p.first + r * p.stride, p.run_bytes,
                to + r * p.run_bytes, true);
}

std::int64_t st_slice_bytes(const st_model &model, const st_slice_item &slice) {
    return st_slice_resolve(model, slice, 0).bytes();
}

void st_load_slices(const st_model &model, std::span<const st_slice_item> slices,
                    const st_load_opts &opts) {
    st_load_job job = st_load_begin(model, opts);
    std::vector<st_slice_plan> plans(slices.size());
    std::int64_t runs = 0;
    for (std::size_t i = 0; i < slices.size(); i++) {
        plans[i] = st_slice_resolve(model, slices[i], i);
        if (plans[i].bytes() > 0 && slices[i].dst == nullptr)
            st_fatal("st_load: no destination for the %lld bytes of a slice of '%s'\n",
                     static_cast<long long>(plans[i].bytes()), slices[i].name);
        st_slice_count_runs(runs, plans[i], i, slices[i].name);
    }
    // Each slice is one destination of its bytes.
    st_load_check_disjoint(
        slices.size(), [&](std::size_t i) { return slices[i].dst; },
        [&](std::size_t i) { return plans[i].bytes(); },
        [&](std::size_t i) { return slices[i].name; });
    job.reserve(static_cast<std::size_t>(runs), "ranges");
    for (std::size_t i = 0; i < slices.size(); i++) st_slice_add(job, plans[i], slices[i].dst);
    st_load_go(job);
}
