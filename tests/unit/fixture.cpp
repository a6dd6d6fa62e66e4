#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

scratch_dir::scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "st_unit_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string shard_bytes(std::uint64_t hlen, std::string_view header, std::string_view data) {
    std::string out;
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(hlen >> (8 * i)));
    out.append(header);
    out.append(data);
    return out;
}

void write_file(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

std::string pattern(std::size_t n, unsigned mul, unsigned add) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * mul + add) & 0xFF);
    return s;
}
