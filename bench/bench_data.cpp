#include "bench_data.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

bool g_quick = false;

std::vector<std::string> bench_names(int n) {
    static const char *parts[] = {
        "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
        "self_attn.o_proj", "mlp.gate_proj",    "mlp.up_proj",
        "mlp.down_proj",    "input_layernorm",  "post_attention_layernorm"};
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++)
        names.push_back("model.layers." + std::to_string(i / 9) + "." + parts[i % 9] + ".weight");
    return names;
}

std::string bench_tensor_header(const std::vector<std::string> &names, std::int64_t bytes_each) {
    std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::int64_t off = 0;
    for (std::size_t i = 0; i < names.size(); i++) {
        const bool norm = names[i].find("layernorm") != std::string::npos;
        const std::int64_t rows = norm ? 1 : (i % 3 == 0 ? 11008 : 4096), cols = 4096;
        const std::int64_t n = bytes_each > 0 ? bytes_each : rows * cols * 2;
        h += ",\"" + names[i] + "\":{\"dtype\":\"BF16\",\"shape\":[" + std::to_string(rows) + "," +
             std::to_string(cols) + "],\"data_offsets\":[" + std::to_string(off) + "," +
             std::to_string(off + n) + "]}";
        off += n;
    }
    return h + "}";
}

std::string bench_metadata_header(std::size_t size) {
    std::string h = "{\"__metadata__\":{";
    const std::string text = "Trained with \\\"care\\\" on C:\\\\data\\\\set; caf\\u00e9 \\u20ac "
                             "\\ud83d\\ude00 line\\nbreak\\ttab. ";
    for (int k = 0; h.size() < size; k++) {
        if (k) h += ",";
        h += "\"key_" + std::to_string(k) + "\":\"";
        for (int r = 0; r < 40; r++) h += text;
        h += "\"";
    }
    h += "}";
    const auto names = bench_names(4);
    for (std::size_t i = 0; i < names.size(); i++)
        h += ",\"" + names[i] + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[" +
             std::to_string(4 * i) + "," + std::to_string(4 * i + 4) + "]}";
    return h + "}";
}

std::string bench_shard(const std::string &header, std::size_t data) {
    std::string s;
    for (int i = 0; i < 8; i++)
        s.push_back(static_cast<char>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
    s += header;
    s.append(data, '\x5a');
    return s;
}

namespace {
struct cleanup {
    std::vector<std::string> dirs;
    ~cleanup() {
        for (const auto &d : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    }
} g_cleanup;
} // namespace

std::string bench_dir(const std::string &name) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("st_bench_" + name + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_cleanup.dirs.push_back(tmpl);
    return tmpl;
}

void bench_write(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

std::string bench_model(const std::string &name, int shards, int per) {
    const std::string d = bench_dir(name);
    const auto names = bench_names(shards * per);
    for (int s = 0; s < shards; s++) {
        const std::vector<std::string> mine(names.begin() + s * per,
                                            names.begin() + (s + 1) * per);
        char file[64];
        std::snprintf(file, sizeof file, "/model-%05d-of-%05d.safetensors", s + 1, shards);
        bench_write(d + file,
                    bench_shard(bench_tensor_header(mine, 2), 2 * static_cast<std::size_t>(per)));
    }
    return d;
}

std::vector<char *> bench_own_args(int argc, char **argv, double *size_gb) {
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--st_quick")
            g_quick = true;
        else if (a.rfind("--st_size=", 0) == 0)
            *size_gb = std::stod(a.substr(10));
        else
            args.push_back(argv[i]);
    }
    return args;
}
