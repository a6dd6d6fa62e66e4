// The checks of one entry the header view found sound: what the lenient
// tree lets through that other readers refuse, the dtype and the byte span.
#include "st/check/st_check_internal.h"
#include "st/st_dtype.h"
#include "st/st_header_entry.h"
#include "json/json.h"

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace st_internal {

namespace {

std::string st_fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string st_fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// What an item is, when it is not a non-negative integer written as digits.
std::string st_item_kind(const j_val *v) {
    switch (v->kind) {
    case J_NUM: return st_fmt("number %.17g not written as plain digits", v->num);
    case J_STR: return "a string";
    case J_NULL: return "null";
    case J_BOOL: return v->b ? "true" : "false";
    case J_ARR: return "an array";
    case J_OBJ: return "an object";
    }
    return "?";
}

// Items of shape and data_offsets: other readers take only non-negative
// integers, where the lenient tree reads 4.0, "4" or null as numbers.
void st_check_items(st_checker &c, const std::string &path, const st_check_name_ref &name,
                    const char *member, const j_val *arr) {
    for (int i = 0; i < arr->n; i++) {
        const j_val *v = arr->vals[i];
        if (v->kind == J_NUM && v->b == 1) continue;
        st_check_add(c, ST_CK_ENTRY, path, name,
                     st_fmt("%s item %d is not a non-negative integer (", member, i) +
                         st_item_kind(v) + ")");
    }
}

void st_check_members(st_checker &c, const std::string &path, const st_header_entry &e,
                      const st_check_name_ref &name, bool json_ok) {
    const auto *obj = static_cast<const j_val *>(e.value);
    int count[3] = {};
    for (int i = 0; i < obj->n; i++) {
        const char *key = obj->keys[i];
        const std::size_t len = j_str_len(key);
        const st_member whole = st_member_of(key, len);
        if (whole <= ST_MEMBER_OFFSETS) {
            count[whole]++;
            continue;
        }
        // The reader takes a key up to its first NUL; other readers keep it whole.
        const std::size_t upto_nul = std::strlen(key);
        const st_member taken = upto_nul < len ? st_member_of(key, upto_nul) : ST_MEMBER_OTHER;
        if (taken <= ST_MEMBER_OFFSETS)
            st_check_add(c, ST_CK_ENTRY, path, name,
                         "member " + st_check_name(c, {key, len}) +
                             " holds a NUL byte (\\u0000): this reader takes it for \"" +
                             std::string(st_member_texts[taken]) + "\", other readers do not");
    }
    for (int m = 0; m < 3; m++)
        if (count[m] > 1)
            st_check_add(c, ST_CK_ENTRY, path, name,
                         st_fmt("member \"%s\" given %d times: this reader takes the first, other "
                                "readers refuse the entry",
                                st_member_texts[m].data(), count[m]));
    for (int i = 0; i < obj->n; i++) {
        const char *key = obj->keys[i];
        const j_val *v = obj->vals[i];
        if (v->kind != J_ARR) continue;
        const st_member m = st_member_of(key, j_str_len(key));
        if (m == ST_MEMBER_OFFSETS) {
            if (v->n != 2)
                st_check_add(c, ST_CK_ENTRY, path, name,
                             st_fmt("data_offsets has %d items: other readers take exactly 2",
                                    v->n));
            if (json_ok) st_check_items(c, path, name, "data_offsets", v);
        } else if (m == ST_MEMBER_SHAPE && json_ok) {
            st_check_items(c, path, name, "shape", v);
        }
    }
}

void st_check_dtype(st_checker &c, const std::string &path, const st_header_entry &e,
                    const st_check_name_ref &name) {
    if (e.dtype_len != std::strlen(e.dtype))
        st_check_add(c, ST_CK_ENTRY, path, name,
                     "dtype " + st_check_name(c, e.dtype_view()) +
                         " holds a NUL byte (\\u0000): this reader takes it for " + e.dtype +
                         ", other readers for an unknown dtype");
    // The header view parsed the text (up to its first NUL) already.
    const int bits = e.format_known ? st_format_dtype_bits(e.format_dtype) : 0;
    if (bits == 0) {
        st_check_add(c, ST_CK_ENTRY, path, name, "unknown dtype " + st_check_name(c, e.dtype));
        return;
    }
    // A dtype of the format that only the default open refuses is no
    // problem of the file: an all_dtypes open registers it.
    if (!e.reader_loads) c.report.need_all_dtypes++;
    // numel * bits % 8 == (numel % 8) * bits % 8, which cannot overflow.
    if (bits % 8 != 0 && (e.numel % 8) * bits % 8 != 0) {
        st_check_add(c, ST_CK_ENTRY, path, name,
                     st_fmt("%" PRId64 " elements x %d bits of %s are not a whole number of "
                            "bytes: other readers refuse the tensor as misaligned",
                            e.numel, bits, e.dtype));
        return;
    }
    const std::int64_t want = st_dtype_span(bits, e.numel);
    if (want == e.nbytes) return;
    const std::string size = bits % 8 == 0 ? st_fmt("%d bytes", bits / 8)
                                           : st_fmt("%d bits, rounded up to whole bytes,", bits);
    st_check_add(c, ST_CK_ENTRY, path, name,
                 st_fmt("byte span %" PRId64 " != %" PRId64 " elements x ", e.nbytes, e.numel) +
                     size + " of " + e.dtype + " = " +
                     (want < 0 ? std::string("more than 2^63-1") : std::to_string(want)));
}

} // namespace

void st_check_entry(st_checker &c, const std::string &path, const st_header_entry &e,
                    const st_check_name_ref &name, bool json_ok) {
    st_check_members(c, path, e, name, json_ok);
    st_check_dtype(c, path, e, name);
}

} // namespace st_internal
