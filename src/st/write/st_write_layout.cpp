// The writer's layout: the checks on its input, the order of the data and
// the header text. Nothing here touches a file.
#include "st_reader/st_write.h"

#include "st/st_fatal.h"
#include "st/st_text.h"
#include "st/write/st_write_internal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

using namespace st_internal;

namespace st_internal {

namespace {

// Where a dtype sorts in the data, higher first: the ranks follow the
// element width, and within one width the order the format's reference
// writer gives (its dtypes are declared in increasing alignment and sorted
// in reverse), so that the same input gives the same bytes. The two FNUZ
// dtypes, which it does not know, go with the other 8-bit floats. The
// sub-byte dtypes rank below every whole-byte one but BOOL, as there: by
// width they are the narrowest, and BOOL keeps the place it has always had.
int st_write_rank(st_format_dtype d) {
    switch (d) {
    case ST_FMT_BOOL: return 0;
    case ST_FMT_F4: return 1;
    case ST_FMT_F6_E2M3: return 2;
    case ST_FMT_F6_E3M2: return 3;
    case ST_FMT_U8: return 4;
    case ST_FMT_I8: return 5;
    case ST_FMT_F8_E5M2: return 6;
    case ST_FMT_F8_E4M3: return 7;
    case ST_FMT_F8_E8M0: return 8;
    case ST_FMT_F8_E4M3FNUZ: return 9;
    case ST_FMT_F8_E5M2FNUZ: return 10;
    case ST_FMT_I16: return 11;
    case ST_FMT_U16: return 12;
    case ST_FMT_F16: return 13;
    case ST_FMT_BF16: return 14;
    case ST_FMT_I32: return 15;
    case ST_FMT_U32: return 16;
    case ST_FMT_F32: return 17;
    case ST_FMT_C64: return 18;
    case ST_FMT_F64: return 19;
    case ST_FMT_I64: return 20;
    case ST_FMT_U64: return 21;
    }
    return -1;
}

// A name as a message shows it: NUL bytes and bytes that are no UTF-8 as
// \xNN (the fatal path escapes the other controls itself).
std::string st_write_shown(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = st_utf8_len(p + i, s.size() - i);
        if (len == 0 || p[i] == 0) {
            out += "\\x";
            out += hex[p[i] >> 4];
            out += hex[p[i] & 15];
            i++;
        } else {
            out.append(s.data() + i, len);
            i += len;
        }
    }
    return out;
}

// The element count of shape and the bytes it needs in dtype d, refusing a
// negative dimension, an overflow of int64 and a bit count that fills no
// whole number of bytes.
std::int64_t st_write_need(const st_write_tensor &t) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t numel = 1;
    for (const std::int64_t dim : t.shape) {
        if (dim < 0)
            st_fatal("st_write: tensor '%s' has the negative dimension %lld\n",
                     st_write_shown(t.name).c_str(), static_cast<long long>(dim));
        if (dim != 0 && numel > max / dim)
            st_fatal("st_write: tensor '%s': the element count of its shape overflows 64 bits\n",
                     st_write_shown(t.name).c_str());
        numel *= dim;
    }
    const int bits = st_format_dtype_bits(t.dtype);
    if (numel > max / bits)
        st_fatal("st_write: tensor '%s': the bit count of its shape overflows 64 bits\n",
                 st_write_shown(t.name).c_str());
    const std::int64_t total_bits = numel * bits;
    if (total_bits % 8 != 0)
        st_fatal("st_write: tensor '%s': %lld elements of %s are %lld bits, no whole number of "
                 "bytes\n",
                 st_write_shown(t.name).c_str(), static_cast<long long>(numel),
                 st_format_dtype_text(t.dtype), static_cast<long long>(total_bits));
    return total_bits / 8;
}

void st_write_check_text(std::string_view s, const char *what) {
    if (!st_utf8_valid(s))
        st_fatal("st_write: %s '%s' is not valid UTF-8\n", what, st_write_shown(s).c_str());
}

void st_json_uint(std::string &out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

} // namespace

void st_json_string(std::string &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace st_internal

st_write_layout st_write_plan(std::span<const st_write_tensor> tensors,
                              const st_write_metadata *metadata) {
    std::vector<std::int64_t> nbytes(tensors.size());
    for (std::size_t i = 0; i < tensors.size(); i++) {
        const st_write_tensor &t = tensors[i];
        st_write_check_text(t.name, "tensor name");
        if (st_format_dtype_bits(t.dtype) == 0)
            st_fatal("st_write: tensor '%s' has no dtype of the format (%d)\n",
                     st_write_shown(t.name).c_str(), static_cast<int>(t.dtype));
        if (t.name == "__metadata__")
            st_fatal("st_write: '__metadata__' names the metadata and cannot name a tensor\n");
        // Readers cut a name at its first NUL (this one's open among them), so
        // such a name would read back as another, or as the metadata.
        if (t.name.find('\0') != std::string_view::npos)
            st_fatal("st_write: tensor name '%s' holds a NUL, which readers cut it at\n",
                     st_write_shown(t.name).c_str());
        nbytes[i] = st_write_need(t);
        if (static_cast<std::uint64_t>(nbytes[i]) != t.nbytes)
            st_fatal("st_write: tensor '%s' has %zu bytes where its shape and %s need %lld\n",
                     st_write_shown(t.name).c_str(), t.nbytes, st_format_dtype_text(t.dtype),
                     static_cast<long long>(nbytes[i]));
        if (t.nbytes != 0 && t.data == nullptr)
            st_fatal("st_write: tensor '%s' has %zu bytes but no data\n",
                     st_write_shown(t.name).c_str(), t.nbytes);
    }
    if (metadata != nullptr) {
        for (const auto &[key, value] : *metadata) {
            st_write_check_text(key, "metadata key");
            st_write_check_text(value, "metadata value");
        }
    }

    st_write_layout layout;
    layout.order.resize(tensors.size());
    for (std::size_t i = 0; i < tensors.size(); i++) layout.order[i] = i;
    std::sort(layout.order.begin(), layout.order.end(), [&](std::size_t a, std::size_t b) {
        return tensors[a].name < tensors[b].name;
    });
    for (std::size_t i = 1; i < layout.order.size(); i++) {
        if (tensors[layout.order[i - 1]].name == tensors[layout.order[i]].name)
            st_fatal("st_write: two tensors are named '%s'\n",
                     st_write_shown(tensors[layout.order[i]].name).c_str());
    }
    // Names are unique, so this order is total: the input's order cannot show.
    std::sort(layout.order.begin(), layout.order.end(), [&](std::size_t a, std::size_t b) {
        const int ra = st_write_rank(tensors[a].dtype), rb = st_write_rank(tensors[b].dtype);
        if (ra != rb) return ra > rb;
        return tensors[a].name < tensors[b].name;
    });

    std::string &h = layout.head;
    h.assign(8, '\0'); // the length, filled in below
    h += '{';
    bool first = true;
    if (metadata != nullptr) {
        h += "\"__metadata__\":{";
        for (auto it = metadata->begin(); it != metadata->end(); ++it) {
            if (it != metadata->begin()) h += ',';
            st_json_string(h, it->first);
            h += ':';
            st_json_string(h, it->second);
        }
        h += '}';
        first = false;
    }
    std::uint64_t at = 0;
    for (const std::size_t i : layout.order) {
        const st_write_tensor &t = tensors[i];
        if (!first) h += ',';
        first = false;
        st_json_string(h, t.name);
        h += ":{\"dtype\":\"";
        h += st_format_dtype_text(t.dtype);
        h += "\",\"shape\":[";
        for (std::size_t d = 0; d < t.shape.size(); d++) {
            if (d != 0) h += ',';
            st_json_uint(h, static_cast<std::uint64_t>(t.shape[d]));
        }
        h += "],\"data_offsets\":[";
        st_json_uint(h, at);
        h += ',';
        // Each tensor is at most INT64_MAX bytes; their sum must stay so too,
        // the bound every reader puts on an offset.
        const auto n = static_cast<std::uint64_t>(nbytes[i]);
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - at)
            st_fatal("st_write: the tensors' bytes add up to more than 64 bits can count\n");
        at += n;
        st_json_uint(h, at);
        h += "]}";
    }
    h += '}';
    h.append((8 - h.size() % 8) % 8, ' ');
    const std::uint64_t hlen = h.size() - 8;
    if (hlen > ST_OTHERS_MAX_HEADER)
        st_fatal("st_write: the header would be %llu bytes, more than the %llu a reader takes\n",
                 static_cast<unsigned long long>(hlen),
                 static_cast<unsigned long long>(ST_OTHERS_MAX_HEADER));
    for (int b = 0; b < 8; b++) h[b] = static_cast<char>((hlen >> (8 * b)) & 0xff);
    layout.data_size = at;
    return layout;
}

void st_write_fill(const st_write_layout &layout, std::span<const st_write_tensor> tensors,
                   char *out) {
    std::memcpy(out, layout.head.data(), layout.head.size());
    char *p = out + layout.head.size();
    for (const std::size_t i : layout.order) {
        if (tensors[i].nbytes == 0) continue;
        std::memcpy(p, tensors[i].data, tensors[i].nbytes);
        p += tensors[i].nbytes;
    }
}

std::string st_serialize(std::span<const st_write_tensor> tensors,
                         const st_write_metadata *metadata) {
    const st_write_layout layout = st_write_plan(tensors, metadata);
    std::string out(layout.file_size(), '\0');
    st_write_fill(layout, tensors, out.data());
    return out;
}
