// Portable decoding of the narrow float dtypes into floats. Each value is
// exactly representable as a float, so nothing is lost.
#include "st/stats/st_stats_internal.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace st_internal {

namespace {

// (-1)^sign * (lead + m) * 2^shift: the value of a binary float whose
// fields are taken apart; lead is the implicit integer bit scaled to m's
// width (0 for a denormal).
float st_stats_compose(bool negative, int lead_plus_m, int shift) {
    const float v = std::ldexp(static_cast<float>(lead_plus_m), shift);
    return negative ? -v : v;
}

// Tables are built once, on first use, by whichever thread gets there
// first (function-local statics are initialised exactly once).
std::vector<float> st_stats_table(int entries, float (*value)(std::uint16_t)) {
    std::vector<float> t(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; i++)
        t[static_cast<std::size_t>(i)] = value(static_cast<std::uint16_t>(i));
    return t;
}

float st_stats_e4m3_entry(std::uint16_t b) {
    return st_stats_e4m3_value(static_cast<std::uint8_t>(b));
}
float st_stats_e5m2_entry(std::uint16_t b) {
    return st_stats_e5m2_value(static_cast<std::uint8_t>(b));
}

const float *st_stats_f16_table() {
    static const std::vector<float> t = st_stats_table(65536, st_stats_f16_value);
    return t.data();
}
const float *st_stats_e4m3_table() {
    static const std::vector<float> t = st_stats_table(256, st_stats_e4m3_entry);
    return t.data();
}
const float *st_stats_e5m2_table() {
    static const std::vector<float> t = st_stats_table(256, st_stats_e5m2_entry);
    return t.data();
}

std::uint16_t st_stats_u16(const unsigned char *p) {
    // The format is little-endian, as is every machine this runs on (x86-64).
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// IEEE binary16: sign, 5 exponent bits (bias 15), 10 mantissa bits.
float st_stats_f16_value(std::uint16_t bits) {
    const bool neg = (bits & 0x8000) != 0;
    const int e = (bits >> 10) & 31, m = bits & 1023;
    if (e == 31) return m != 0 ? std::nanf("") : (neg ? -INFINITY : INFINITY);
    return e == 0 ? st_stats_compose(neg, m, -24) : st_stats_compose(neg, 1024 + m, e - 25);
}

// E4M3 (the OCP FN variant): sign, 4 exponent bits (bias 7), 3 mantissa
// bits; no infinities, S.1111.111 is NaN and every other pattern a number.
float st_stats_e4m3_value(std::uint8_t bits) {
    const bool neg = (bits & 0x80) != 0;
    const int e = (bits >> 3) & 15, m = bits & 7;
    if (e == 15 && m == 7) return std::nanf("");
    return e == 0 ? st_stats_compose(neg, m, -9) : st_stats_compose(neg, 8 + m, e - 10);
}

// E5M2: sign, 5 exponent bits (bias 15), 2 mantissa bits, with IEEE
// infinities and NaNs (the top byte of a binary16).
float st_stats_e5m2_value(std::uint8_t bits) {
    return st_stats_f16_value(static_cast<std::uint16_t>(bits << 8));
}

void st_stats_decode(st_stats_code code, const unsigned char *bytes, int n, float *out) {
    switch (code) {
    case st_stats_code::f32:
        std::memcpy(out, bytes, static_cast<std::size_t>(n) * sizeof(float));
        return;
    case st_stats_code::bf16:
        // BF16 is the high half of a binary32.
        for (int i = 0; i < n; i++) {
            const std::uint32_t w = static_cast<std::uint32_t>(st_stats_u16(bytes + 2 * i)) << 16;
            std::memcpy(out + i, &w, sizeof w);
        }
        return;
    case st_stats_code::f16: {
        const float *t = st_stats_f16_table();
        for (int i = 0; i < n; i++) out[i] = t[st_stats_u16(bytes + 2 * i)];
        return;
    }
    case st_stats_code::e4m3:
    case st_stats_code::e5m2: {
        const float *t =
            code == st_stats_code::e4m3 ? st_stats_e4m3_table() : st_stats_e5m2_table();
        for (int i = 0; i < n; i++) out[i] = t[bytes[i]];
        return;
    }
    default: return; // the other codes are not decoded into floats
    }
}

} // namespace st_internal
