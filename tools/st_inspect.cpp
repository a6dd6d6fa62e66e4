// st_inspect: lists the tensors of a safetensors model directory, as a table
// for people or as JSON for scripts, and with --verify reads every data byte
// through the reader's chunked read.
#include "st_reader/st.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

const char usage_text[] = "usage: st_inspect [--json] [--verify] DIR\n"
                          "\n"
                          "Lists the tensors of the safetensors model in DIR (every file whose\n"
                          "name ends in .safetensors): name, dtype, elements, bytes, shard file\n"
                          "and absolute offset, then a summary.\n"
                          "\n"
                          "  --json     one JSON document instead of the table\n"
                          "  --verify   also read every byte of every tensor\n"
                          "  -h, --help this text\n";

const char *dtype_name(st_dtype d) {
    switch (d) {
    case ST_BF16: return "BF16";
    case ST_F16: return "F16";
    case ST_F32: return "F32";
    case ST_BYTE: return "U8/I8";
    }
    return "?";
}

std::string human_size(std::int64_t n) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 6) v /= 1024, u++;
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

// Length of the valid UTF-8 sequence at s (at most n bytes), or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_len(const unsigned char *s, std::size_t n) {
    const unsigned c = s[0];
    std::size_t len;
    unsigned min, cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, min = 0x10000, cp = c & 0x07;
    else
        return 0;
    if (len > n) return 0;
    for (std::size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// A JSON string literal for any bytes; *lossy is set when a byte that is
// not part of valid UTF-8 had to become U+FFFD.
std::string json_string(std::string_view s, bool *lossy) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        } else if (std::size_t len = utf8_len(p + i, s.size() - i); len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\\ufffd";
            *lossy = true;
            i++;
        }
    }
    return out + "\"";
}

std::string hex(std::string_view s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) std::snprintf(b, sizeof b, "%02x", c), out += b;
    return out;
}

// A name for a table cell: bytes outside printable ASCII and UTF-8 are shown
// as \xHH, so that a hostile name cannot drive the terminal.
std::string printable(std::string_view s) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = p[i] >= 0x20 && p[i] != 0x7F ? utf8_len(p + i, s.size() - i) : 0;
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", p[i]);
            out += b;
            i++;
        }
    }
    return out;
}

// Display width of text that printable() made: one column per code point.
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Element counts are not tied to data sizes, so a hostile header can make
// their sum exceed int64: totals stop at INT64_MAX instead of wrapping.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

struct dtype_total {
    int tensors = 0;
    std::int64_t numel = 0, nbytes = 0;
};

struct listing {
    std::vector<std::string> shard_of; // per tensor: shard file name
    std::map<std::string, dtype_total> by_dtype;
    std::int64_t nbytes = 0;
};

listing collect(const st_model &m) {
    std::unordered_map<int, std::string> shard_by_fd;
    for (int i = 0; i < m.n_shards; i++) {
        const std::string &p = m.paths[i];
        const std::size_t slash = p.rfind('/');
        shard_by_fd.emplace(m.fds[i], slash == std::string::npos ? p : p.substr(slash + 1));
    }
    listing l;
    l.shard_of.reserve(static_cast<std::size_t>(m.n_tensors));
    for (int i = 0; i < m.n_tensors; i++) {
        const st_tensor &t = m.tensors[i];
        l.shard_of.push_back(shard_by_fd[t.fd]);
        dtype_total &d = l.by_dtype[dtype_name(t.dtype)];
        d.tensors++;
        d.numel = sat_add(d.numel, t.numel);
        d.nbytes = sat_add(d.nbytes, t.nbytes);
        l.nbytes = sat_add(l.nbytes, t.nbytes);
    }
    return l;
}

void print_table(const st_model &m, const listing &l) {
    struct row {
        std::string cell[6];
    };
    std::vector<row> rows;
    rows.reserve(static_cast<std::size_t>(m.n_tensors) + 1);
    rows.push_back({{"NAME", "DTYPE", "ELEMENTS", "BYTES", "SHARD", "OFFSET"}});
    for (int i = 0; i < m.n_tensors; i++) {
        const st_tensor &t = m.tensors[i];
        rows.push_back(
            {{printable(t.name), dtype_name(t.dtype), std::to_string(t.numel),
              std::to_string(t.nbytes), printable(l.shard_of[static_cast<std::size_t>(i)]),
              std::to_string(t.offset)}});
    }
    std::size_t width[6] = {};
    for (const row &r : rows)
        for (int c = 0; c < 6; c++) width[c] = std::max(width[c], columns(r.cell[c]));
    const bool right[6] = {false, false, true, true, false, true};
    std::string line;
    for (const row &r : rows) {
        line.clear();
        for (int c = 0; c < 6; c++) {
            const std::string pad(width[c] - columns(r.cell[c]), ' ');
            if (c > 0) line += "  ";
            if (right[c])
                line += pad + r.cell[c];
            else if (c < 5)
                line += r.cell[c] + pad;
            else
                line += r.cell[c];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += '\n';
        std::fputs(line.c_str(), stdout);
    }
    std::printf("\ntensors: %d\nshards:  %d\ndata:    %" PRId64 " bytes (%s)\n", m.n_tensors,
                m.n_shards, l.nbytes, human_size(l.nbytes).c_str());
    for (const auto &[name, d] : l.by_dtype)
        std::printf("  %-6s %d tensor%s, %" PRId64 " elements, %" PRId64 " bytes (%s)\n",
                    name.c_str(), d.tensors, d.tensors == 1 ? "" : "s", d.numel, d.nbytes,
                    human_size(d.nbytes).c_str());
}

void print_json(const st_model &m, const listing &l, bool verified) {
    std::string out = "{\"tensors\":[";
    for (int i = 0; i < m.n_tensors; i++) {
        const st_tensor &t = m.tensors[i];
        bool lossy = false;
        out += i ? ",\n  " : "\n  ";
        out += "{\"name\":" + json_string(t.name, &lossy);
        // A name that is not valid UTF-8 cannot travel losslessly in JSON
        // text: its exact bytes come along in hex.
        if (lossy) out += ",\"name_hex\":\"" + hex(t.name) + "\"";
        out += ",\"dtype\":\"" + std::string(dtype_name(t.dtype)) + "\"";
        out += ",\"numel\":" + std::to_string(t.numel);
        out += ",\"nbytes\":" + std::to_string(t.nbytes);
        out += ",\"shard\":" + json_string(l.shard_of[static_cast<std::size_t>(i)], &lossy);
        out += ",\"offset\":" + std::to_string(t.offset) + "}";
    }
    out += "\n],\n\"summary\":{\"tensors\":" + std::to_string(m.n_tensors) +
           ",\"shards\":" + std::to_string(m.n_shards) + ",\"nbytes\":" + std::to_string(l.nbytes) +
           ",\"by_dtype\":{";
    bool first = true;
    for (const auto &[name, d] : l.by_dtype) {
        out += first ? "" : ",";
        first = false;
        out += "\"" + name + "\":{\"tensors\":" + std::to_string(d.tensors) +
               ",\"numel\":" + std::to_string(d.numel) + ",\"nbytes\":" + std::to_string(d.nbytes) +
               "}";
    }
    out += "}";
    if (verified) out += ",\"verified\":true";
    out += "}}\n";
    std::fputs(out.c_str(), stdout);
}

// Reads every byte of every tensor in pieces of one fixed buffer, so memory
// stays bounded whatever the tensor sizes. The first failure ends the
// process with the reader's own message.
void verify(const st_model &m, std::int64_t total) {
    constexpr std::int64_t piece = 8 << 20;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[piece]);
    const bool tty = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::int64_t done = 0;
    auto progress = [&](int tensors_done, bool force) {
        const auto now = std::chrono::steady_clock::now();
        if (!tty || (!force && now - last < std::chrono::milliseconds(100))) return;
        last = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
        std::fprintf(stderr, "\r\033[Kverify: %s of %s, %s/s, %d/%d tensors",
                     human_size(done).c_str(), human_size(total).c_str(),
                     human_size(static_cast<std::int64_t>(rate)).c_str(), tensors_done,
                     m.n_tensors);
    };
    for (int i = 0; i < m.n_tensors; i++) {
        const st_tensor &t = m.tensors[i];
        for (std::int64_t off = 0; off < t.nbytes; off += piece) {
            const std::int64_t n = std::min(piece, t.nbytes - off);
            st_pread_full(t.fd, buf.get(), n, t.offset + off, "pread raw");
            done += n;
            progress(i, false);
        }
    }
    progress(m.n_tensors, true);
    if (tty) std::fputs("\r\033[K", stderr);
}

} // namespace

int main(int argc, char **argv) {
    bool json = false, check = false;
    const char *dir = nullptr;
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "--json")
            json = true;
        else if (a == "--verify")
            check = true;
        else if (!a.empty() && a[0] != '-' && dir == nullptr)
            dir = argv[i];
        else {
            std::fprintf(stderr, "st_inspect: unexpected argument '%s'\n%s", argv[i], usage_text);
            return 2;
        }
    }
    if (dir == nullptr) {
        std::fprintf(stderr, "st_inspect: no model directory given\n%s", usage_text);
        return 2;
    }

    st_model m;
    st_open_dir(m, dir);
    const listing l = collect(m);
    if (json) {
        if (check) verify(m, l.nbytes);
        print_json(m, l, check);
        return 0;
    }
    print_table(m, l);
    if (check) {
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        verify(m, l.nbytes);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("verified: %d tensors, %" PRId64 " bytes (%s) in %.2f s\n", m.n_tensors,
                    l.nbytes, human_size(l.nbytes).c_str(), secs);
    }
    return 0;
}
