#pragma once
// Shared by the benchmarks without tensors: what machine a figure comes from, and incompressible
// test data (xorshift; compression cannot flatter a transfer of it).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ldv::bench {

// "model name, N cores, flags: ..." with the flags that matter for hashing and copying.
inline std::string cpu_description() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model = "unknown CPU", flags;
  while (std::getline(in, line)) {
    if (model == "unknown CPU" && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = " " + line.substr(line.find(':') + 2) + " ";
  }
  std::string shown;
  for (const char* flag : {"sse4_2", "avx2", "avx512f", "avx512_bf16", "amx_bf16", "aes", "sha_ni", "vaes"}) {
    if (flags.find(std::string(" ") + flag + " ") != std::string::npos) shown += std::string(" ") + flag;
  }
  return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, flags:" + shown;
}

// Incompressible bytes (xorshift; another seed, other bytes), written in 4 MiB blocks; parent
// directories are created.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed = 0) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(4 << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace ldv::bench
