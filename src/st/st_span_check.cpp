// The span check every loading path shares (st_span_check.h).
#include "st/st_span_check.h"

#include "st_reader/st_dtype.h"

namespace st_internal {

std::string st_shape_text(std::span<const std::int64_t> dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); i++) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

std::string st_span_problem(std::string_view dtype, std::span<const std::int64_t> dims,
                            std::int64_t numel, std::int64_t nbytes) {
    // The product first: a shape whose product is not numel (or does not fit
    // int64) accounts for no byte count at all.
    std::int64_t product = 1;
    bool counted = true;
    for (const std::int64_t d : dims)
        if (d < 0 || __builtin_mul_overflow(product, d, &product)) counted = false;
    const std::int64_t span = counted && product == numel ? st_dtype_text_span(dtype, numel) : -1;
    if (span == nbytes && span >= 0) return {};
    return "dtype " + std::string(dtype) + " and shape " + st_shape_text(dims) + " need " +
           (span < 0 ? std::string("more than 2^63-1") : std::to_string(span)) +
           " bytes, its data_offsets hold " + std::to_string(nbytes);
}

std::string st_span_problem(const st_tensor &t) {
    return st_span_problem(st_format_dtype_text(t.format_dtype), st_shape(t), t.numel, t.nbytes);
}

} // namespace st_internal
