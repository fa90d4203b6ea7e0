#include "models/v1/features/safetensors.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/fs.h"

namespace ldv::models::v1 {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void fail(const std::string& source, const std::string& reason) {
  throw ValueError("Invalid safetensors file " + source + ": " + reason);
}

std::uint64_t read_u64_le(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t json_u64(const Json& value, const std::string& source, const std::string& what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  fail(source, what + " must be a non-negative integer, got " + value.dump() + ".");
}

SafetensorsTensorInfo parse_entry(const std::string& name, const Json& entry, std::uint64_t data_bytes,
                                  const std::string& source) {
  const std::string where = "tensor '" + name + "'";
  if (!entry.is_object()) fail(source, where + " is not a JSON object.");
  SafetensorsTensorInfo info;
  info.name = name;

  auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) fail(source, where + " has no dtype string.");
  info.dtype = dtype->get<std::string>();
  const std::size_t element_size = safetensors_dtype_size(info.dtype);
  if (element_size == 0) fail(source, where + " has unknown dtype '" + info.dtype + "'.");

  auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) fail(source, where + " has no shape list.");
  std::uint64_t numel = 1;
  for (const Json& dim : *shape) {
    const std::uint64_t size = json_u64(dim, source, where + " shape entry");
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(source, where + " has an impossible shape.");
    }
    if (size != 0 && numel > U64_MAX / size) fail(source, where + " has an impossible shape.");
    numel *= size;
    info.shape.push_back(static_cast<std::int64_t>(size));
  }
  if (numel > U64_MAX / element_size) fail(source, where + " has an impossible shape.");

  auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
    fail(source, where + " needs data_offsets [begin, end].");
  }
  info.begin = json_u64((*offsets)[0], source, where + " data offset");
  info.end = json_u64((*offsets)[1], source, where + " data offset");
  if (info.begin > info.end || info.end > data_bytes) {
    fail(source, where + " has data_offsets [" + std::to_string(info.begin) + ", " + std::to_string(info.end) +
                     "] outside the " + std::to_string(data_bytes) + " data bytes.");
  }
  if (info.end - info.begin != numel * element_size) {
    fail(source, where + " holds " + std::to_string(info.end - info.begin) + " bytes but its shape and dtype need " +
                     std::to_string(numel * element_size) + ".");
  }
  return info;
}

}  // namespace

std::uint64_t SafetensorsTensorInfo::numel() const {
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) count *= static_cast<std::uint64_t>(dim);
  return count;
}

std::size_t safetensors_dtype_size(std::string_view dtype) {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 16> SIZES{{
      {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"I32", 4}, {"I16", 2}, {"I8", 1},
      {"U64", 8}, {"U32", 4}, {"U16", 2}, {"U8", 1}, {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"C64", 8},
  }};
  for (const auto& [name, size] : SIZES) {
    if (name == dtype) return size;
  }
  return 0;
}

SafetensorsHeader parse_safetensors_header(std::string_view header_json, std::uint64_t data_bytes,
                                           const std::string& source) {
  Json root;
  try {
    root = parse_json(header_json);
  } catch (const std::exception& error) {
    fail(source, std::string("the header is not valid JSON (") + error.what() + ").");
  }
  if (!root.is_object()) fail(source, "the header is not a JSON object.");

  SafetensorsHeader header;
  for (auto item = root.begin(); item != root.end(); ++item) {
    if (item.key() == "__metadata__") {
      if (!item.value().is_object()) fail(source, "__metadata__ is not a JSON object.");
      header.metadata = item.value();
      continue;
    }
    header.tensors.push_back(parse_entry(item.key(), item.value(), data_bytes, source));
  }

  // Tensors may not share bytes: a file where they do was not written by a safetensors writer.
  std::vector<const SafetensorsTensorInfo*> by_offset;
  for (const auto& info : header.tensors) by_offset.push_back(&info);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const auto* a, const auto* b) { return std::pair(a->begin, a->end) < std::pair(b->begin, b->end); });
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i]->begin < by_offset[i - 1]->end) {
      fail(source, "tensors '" + by_offset[i - 1]->name + "' and '" + by_offset[i]->name + "' overlap.");
    }
  }
  return header;
}

SafetensorsFile::SafetensorsFile(std::filesystem::path path) : path_(std::move(path)) {
  const std::string source = path_text(path_);
  std::error_code code;
  const std::uint64_t file_size = std::filesystem::file_size(path_, code);
  if (code) {
    if (!std::filesystem::exists(path_)) throw FileNotFoundError("No such file: " + source);
    throw RuntimeError("Cannot read " + source + ": " + code.message());
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw RuntimeError("Cannot open " + source + ".");

  if (file_size < 8) fail(source, "the file is shorter than its 8-byte header length.");
  std::array<unsigned char, 8> prefix{};
  in.read(reinterpret_cast<char*>(prefix.data()), 8);
  if (!in) fail(source, "cannot read the header length.");
  const std::uint64_t header_bytes = read_u64_le(prefix.data());
  if (header_bytes > SAFETENSORS_MAX_HEADER_BYTES) {
    fail(source, "the header length " + std::to_string(header_bytes) + " exceeds the limit of " +
                     std::to_string(SAFETENSORS_MAX_HEADER_BYTES) + " bytes.");
  }
  if (header_bytes > file_size - 8) {
    fail(source, "the header length " + std::to_string(header_bytes) + " runs past the end of the " +
                     std::to_string(file_size) + "-byte file (truncated download?).");
  }
  std::string header_json(static_cast<std::size_t>(header_bytes), '\0');
  in.read(header_json.data(), static_cast<std::streamsize>(header_bytes));
  if (!in) fail(source, "cannot read the header.");

  data_offset_ = 8 + header_bytes;
  header_ = parse_safetensors_header(header_json, file_size - data_offset_, source);
}

const SafetensorsTensorInfo* SafetensorsFile::find(std::string_view name) const {
  for (const auto& info : header_.tensors) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

void SafetensorsFile::read_bytes(const SafetensorsTensorInfo& info, void* destination) const {
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(data_offset_ + info.begin));
  in.read(static_cast<char*>(destination), static_cast<std::streamsize>(info.byte_size()));
  if (!in) throw RuntimeError("Cannot read tensor '" + info.name + "' from " + path_text(path_) + ".");
}

}  // namespace ldv::models::v1
