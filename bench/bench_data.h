// Generated inputs for the benchmarks: header texts of three shapes and
// model directories on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Sizes are cut down for the CTest smoke run.
extern bool g_quick;

// The command line without the benchmarks' own flags, which it takes:
// --st_quick sets g_quick, --st_size=GB sets *size_gb.
std::vector<char *> bench_own_args(int argc, char **argv, double *size_gb);

// Names of a transformer's weights: "model.layers.17.self_attn.q_proj.weight".
std::vector<std::string> bench_names(int n);
// A header of BF16 tensors with two-dimensional shapes, in the style of a
// large model's shard; data_offsets run back to back, each tensor of
// `bytes_each` bytes (0: realistic sizes).
std::string bench_tensor_header(const std::vector<std::string> &names, std::int64_t bytes_each = 0);
// About `size` bytes, nearly all a __metadata__ object of long strings with
// escapes, then a few tensors.
std::string bench_metadata_header(std::size_t size);
// The bytes of a shard file for `header` with `data` bytes of data region.
std::string bench_shard(const std::string &header, std::size_t data);

// A model directory (removed at exit) of `shards` files named like a sharded
// checkpoint's, of `per` tensors each (bench_tensor_header, 2 data bytes each).
std::string bench_model(const std::string &name, int shards, int per);
// A scratch directory removed at exit.
std::string bench_dir(const std::string &name);
void bench_write(const std::string &path, const std::string &bytes);
