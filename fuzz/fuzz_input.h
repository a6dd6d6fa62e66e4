// Reads a fuzz input field by field. Past the end every byte reads as 0, so
// that any input, however short, is a complete one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct fuzz_input {
    const std::uint8_t *p;
    const std::uint8_t *end;

    fuzz_input(const std::uint8_t *data, std::size_t size) : p(data), end(data + size) {}

    std::uint8_t byte() { return p < end ? *p++ : 0; }
    std::int16_t i16() {
        const std::uint8_t lo = byte();
        return static_cast<std::int16_t>(lo | byte() << 8);
    }
    // The next n bytes, fewer where the input ends.
    std::string bytes(std::size_t n) {
        const std::size_t k = n < rest() ? n : rest();
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        return s;
    }
    std::size_t rest() const { return static_cast<std::size_t>(end - p); }
};
