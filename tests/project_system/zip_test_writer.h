#pragma once
// A tiny ZIP writer for tests: every header field is exactly what the test says, so archives can
// carry raw names (NUL bytes, backslashes), flag bits, Unix types and sizes that disagree with the
// data, which no real archiver would produce.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldv::projects::testing {

inline std::uint32_t zip_crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// A deflate stream made of stored blocks: valid deflate without a compressor.
inline std::string deflate_stored(std::string_view content) {
  std::string out;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(content.size() - pos, 65535);
    const bool last = pos + n == content.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(content.substr(pos, n));
    pos += n;
  } while (pos < content.size());
  return out;
}

struct RawZipEntry {
  std::string name;
  std::string data;                  // the bytes stored after the local header
  std::uint16_t method = 0;          // 0 stored, 8 deflate
  std::uint16_t flags = 0;
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint8_t made_by_system = 3;   // Unix
  std::uint32_t crc = 0;
  std::uint64_t uncompressed_size = 0;  // above 0xFFFFFFFF only in a zip64 archive
  std::uint64_t compressed_size = 0;
};

// A member whose headers match its content.
inline RawZipEntry stored_entry(std::string name, std::string_view content) {
  RawZipEntry e;
  e.name = std::move(name);
  e.data = std::string(content);
  e.crc = zip_crc32(content);
  e.uncompressed_size = static_cast<std::uint32_t>(content.size());
  e.compressed_size = static_cast<std::uint32_t>(e.data.size());
  return e;
}

inline RawZipEntry deflated_entry(std::string name, std::string_view content) {
  RawZipEntry e = stored_entry(std::move(name), content);
  e.method = 8;
  e.data = deflate_stored(content);
  e.compressed_size = static_cast<std::uint32_t>(e.data.size());
  return e;
}

// `zip64`: sizes and offsets go to zip64 extra fields and a zip64 end record, the 32-bit fields
// holding 0xFFFFFFFF (0xFFFF for the entry counts).
inline std::string zip_bytes(const std::vector<RawZipEntry>& entries, bool zip64 = false) {
  auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  auto u64 = [&](std::string& s, std::uint64_t v) {
    u32(s, static_cast<std::uint32_t>(v));
    u32(s, static_cast<std::uint32_t>(v >> 32));
  };
  const std::uint32_t FULL = 0xFFFFFFFFu;
  const std::uint32_t dos_time = 0, dos_date = (45u << 9) | (1u << 5) | 1u;  // 2025-01-01
  std::string out, directory;
  for (const RawZipEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50u);
    u16(out, 20);
    u16(out, e.flags);
    u16(out, e.method);
    u16(out, dos_time);
    u16(out, dos_date);
    u32(out, e.crc);
    u32(out, zip64 ? FULL : static_cast<std::uint32_t>(e.compressed_size));
    u32(out, zip64 ? FULL : static_cast<std::uint32_t>(e.uncompressed_size));
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, zip64 ? 20 : 0);
    out += e.name;
    if (zip64) {
      u16(out, 1);
      u16(out, 16);
      u64(out, e.uncompressed_size);
      u64(out, e.compressed_size);
    }
    out += e.data;

    u32(directory, 0x02014b50u);
    u16(directory, (static_cast<std::uint32_t>(e.made_by_system) << 8) | 20u);
    u16(directory, 20);
    u16(directory, e.flags);
    u16(directory, e.method);
    u16(directory, dos_time);
    u16(directory, dos_date);
    u32(directory, e.crc);
    u32(directory, zip64 ? FULL : static_cast<std::uint32_t>(e.compressed_size));
    u32(directory, zip64 ? FULL : static_cast<std::uint32_t>(e.uncompressed_size));
    u16(directory, static_cast<std::uint32_t>(e.name.size()));
    u16(directory, zip64 ? 28 : 0);
    u16(directory, 0);
    u16(directory, 0);
    u16(directory, 0);
    u32(directory, e.external_attributes);
    u32(directory, zip64 ? FULL : offset);
    directory += e.name;
    if (zip64) {
      u16(directory, 1);
      u16(directory, 24);
      u64(directory, e.uncompressed_size);
      u64(directory, e.compressed_size);
      u64(directory, offset);
    }
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  if (zip64) {
    const auto record_offset = out.size();
    u32(out, 0x06064b50u);
    u64(out, 44);
    u16(out, (3u << 8) | 45u);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, entries.size());
    u64(out, entries.size());
    u64(out, directory.size());
    u64(out, directory_offset);
    u32(out, 0x07064b50u);
    u32(out, 0);
    u64(out, record_offset);
    u32(out, 1);
  }
  u32(out, 0x06054b50u);
  u16(out, 0);
  u16(out, 0);
  u16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  u16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  u32(out, zip64 ? FULL : static_cast<std::uint32_t>(directory.size()));
  u32(out, zip64 ? FULL : directory_offset);
  u16(out, 0);
  return out;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries,
                          bool zip64 = false) {
  write_bytes(path, zip_bytes(entries, zip64));
}

}  // namespace ldv::projects::testing
