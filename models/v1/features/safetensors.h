#pragma once
// A reader for the safetensors weight format: an 8-byte little-endian header length n, n bytes
// of JSON describing every tensor (dtype, shape, byte range), then the raw little-endian data.
// Tensor-free on purpose: callers copy the bytes into whatever tensor type they use.
//
// Every structural fault (short file, header longer than the file or than 100 MB, malformed
// JSON, unknown dtype, byte range that does not match the shape or leaves the data area,
// overlapping ranges) is a ValueError naming the file; nothing is read out of bounds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ldv::models::v1 {

// Header sizes above this are refused before anything is allocated (the format's own limit).
inline constexpr std::uint64_t SAFETENSORS_MAX_HEADER_BYTES = 100'000'000;

struct SafetensorsTensorInfo {
  std::string name;
  std::string dtype;  // "F32", "F16", "BF16", "I64", ...
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // byte range relative to the start of the data area
  std::uint64_t end = 0;
  std::uint64_t numel() const;
  std::uint64_t byte_size() const { return end - begin; }
};

// Bytes per element of a dtype name; 0 for names the format does not define.
std::size_t safetensors_dtype_size(std::string_view dtype);

struct SafetensorsHeader {
  std::vector<SafetensorsTensorInfo> tensors;  // in header order
  Json metadata = Json::object();              // the optional "__metadata__" object
};

// Parses and checks a header against a data area of `data_bytes` bytes. `source` names the file
// in messages.
SafetensorsHeader parse_safetensors_header(std::string_view header_json, std::uint64_t data_bytes,
                                           const std::string& source);

class SafetensorsFile {
 public:
  // Reads and checks the header; the tensor data stay on disk until read_bytes.
  explicit SafetensorsFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<SafetensorsTensorInfo>& tensors() const { return header_.tensors; }
  const Json& metadata() const { return header_.metadata; }
  // nullptr when the file has no tensor of that name.
  const SafetensorsTensorInfo* find(std::string_view name) const;
  // Copies one tensor's raw bytes (info.byte_size() of them) into `destination`.
  void read_bytes(const SafetensorsTensorInfo& info, void* destination) const;

 private:
  std::filesystem::path path_;
  SafetensorsHeader header_;
  std::uint64_t data_offset_ = 0;
};

}  // namespace ldv::models::v1
