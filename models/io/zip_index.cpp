#include "models/io/zip_index.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/errors.h"

namespace ldv::models::io {

namespace {

constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint64_t MAX_DIRECTORY_BYTES = std::uint64_t{64} << 20;
// Deflate cannot expand by more than about 1032:1.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1100;

[[noreturn]] void damaged(const std::string& reason) { throw ValueError("zip directory: " + reason); }

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v |= std::uint64_t{p[k]} << (8 * k);
  return v;
}

std::string read_exact(const caffe2::serialize::ReadAdapterInterface& in, std::uint64_t pos, std::uint64_t n) {
  if (pos > in.size() || n > in.size() - pos) damaged("reads past the end of the file");
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0 && in.read(pos, out.data(), static_cast<std::size_t>(n), "zip directory") != n) {
    damaged("short read");
  }
  return out;
}

// Record names come from the file: shown with anything unprintable escaped.
std::string shown(std::string_view name) {
  std::string out;
  for (const unsigned char c : name.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '?';
    }
  }
  return out;
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ZipIndex::ZipIndex(const caffe2::serialize::ReadAdapterInterface& in) {
  const std::uint64_t size = in.size();
  if (size < EOCD_SIZE) damaged("file too small");

  // The end record sits in the last 22 + up to 65535 (comment) bytes.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, EOCD_SIZE + 0xffff);
  const std::string tail = read_exact(in, size - tail_size, tail_size);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::int64_t found = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tail_size - EOCD_SIZE); i >= 0; --i) {
    if (le(t + i, 4) == EOCD_SIGNATURE) {
      found = i;
      break;
    }
  }
  if (found < 0) damaged("no end of central directory record");
  const unsigned char* eocd = t + found;
  const std::uint64_t eocd_pos = size - tail_size + static_cast<std::uint64_t>(found);
  std::uint64_t count = le(eocd + 10, 2);
  std::uint64_t directory_size = le(eocd + 12, 4);
  std::uint64_t directory_offset = le(eocd + 16, 4);

  // Like the container library, prefer the zip64 end record whenever its locator and signature
  // are present (the writer always adds them), so that both read the same directory.
  if (eocd_pos >= 20) {
    const std::string locator = read_exact(in, eocd_pos - 20, 20);
    const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
    if (le(l, 4) == ZIP64_LOCATOR_SIGNATURE) {
      const std::uint64_t record_pos = le(l + 8, 8);
      if (record_pos > size || size - record_pos < 56) damaged("bad zip64 locator");
      const std::string record = read_exact(in, record_pos, 56);
      const auto* r = reinterpret_cast<const unsigned char*>(record.data());
      if (le(r, 4) == ZIP64_EOCD_SIGNATURE) {
        count = le(r + 32, 8);
        directory_size = le(r + 40, 8);
        directory_offset = le(r + 48, 8);
      }
    }
  } else if (count == 0xffff || directory_size == 0xffffffff || directory_offset == 0xffffffff) {
    damaged("missing zip64 locator");
  }
  if (directory_offset > size || directory_size > size - directory_offset) {
    damaged("central directory lies outside the file");
  }
  if (directory_size > MAX_DIRECTORY_BYTES) damaged("central directory too large");
  if (count > directory_size / CENTRAL_HEADER_SIZE) damaged("entry count does not fit the directory");

  const std::string directory = read_exact(in, directory_offset, directory_size);
  const auto* d = reinterpret_cast<const unsigned char*>(directory.data());
  std::size_t pos = 0;
  entries_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) {
    if (directory.size() - pos < CENTRAL_HEADER_SIZE) damaged("truncated entry");
    const unsigned char* h = d + pos;
    if (le(h, 4) != CENTRAL_SIGNATURE) damaged("bad entry signature");
    ZipEntry entry;
    const std::uint64_t flags = le(h + 8, 2);
    entry.method = static_cast<std::uint16_t>(le(h + 10, 2));
    entry.crc32 = static_cast<std::uint32_t>(le(h + 16, 4));
    entry.compressed_size = le(h + 20, 4);
    entry.uncompressed_size = le(h + 24, 4);
    const std::size_t name_length = static_cast<std::size_t>(le(h + 28, 2));
    const std::size_t extra_length = static_cast<std::size_t>(le(h + 30, 2));
    const std::size_t comment_length = static_cast<std::size_t>(le(h + 32, 2));
    const std::uint64_t external_attributes = le(h + 38, 4);
    entry.local_header_offset = le(h + 42, 4);
    const std::size_t total = CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
    if (directory.size() - pos < total) damaged("truncated entry");
    entry.name.assign(directory, pos + CENTRAL_HEADER_SIZE, name_length);

    // Zip64 sizes and offset, present for the fields saturated at 0xffffffff.
    const unsigned char* extra = h + CENTRAL_HEADER_SIZE + name_length;
    std::size_t e = 0;
    while (e + 4 <= extra_length) {
      const std::uint64_t id = le(extra + e, 2);
      const std::size_t length = static_cast<std::size_t>(le(extra + e + 2, 2));
      if (e + 4 + length > extra_length) damaged("bad extra field");
      if (id == 0x0001) {
        const unsigned char* field = extra + e + 4;
        std::size_t used = 0;
        auto take = [&](std::uint64_t& value) {
          if (value != 0xffffffff) return;
          if (used + 8 > length) damaged("bad zip64 extra field");
          value = le(field + used, 8);
          used += 8;
        };
        take(entry.uncompressed_size);
        take(entry.compressed_size);
        take(entry.local_header_offset);
      }
      e += 4 + length;
    }
    pos += total;

    // Encrypted (bits 0 and 6) and patch (bit 5) records cannot be read.
    if (flags & 0x61) damaged("record " + shown(entry.name) + " is encrypted or a patch");
    // The container library "reads" a directory entry (name ending in '/' or the DOS directory
    // attribute) or a deflated entry of compressed size 0 by leaving the output buffer untouched:
    // such records would hand uninitialised memory to the decoder.
    if ((!entry.name.empty() && entry.name.back() == '/') || (external_attributes & 0x10)) {
      damaged("record " + shown(entry.name) + " is marked as a directory");
    }
    if (entry.compressed_size == 0 && entry.uncompressed_size != 0) {
      damaged("record " + shown(entry.name) + " declares data but stores none");
    }
    if (entry.method != 0 && entry.method != 8) {
      damaged("record " + shown(entry.name) + " uses unsupported compression method " + std::to_string(entry.method));
    }
    if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size) {
      damaged("stored record " + shown(entry.name) + " declares two sizes");
    }
    if (entry.local_header_offset > size ||
        entry.compressed_size > size - entry.local_header_offset ||
        size - entry.local_header_offset - entry.compressed_size < LOCAL_HEADER_SIZE + name_length) {
      damaged("record " + shown(entry.name) + " lies outside the file");
    }
    if (entry.method == 8 && entry.uncompressed_size / MAX_DEFLATE_RATIO > entry.compressed_size) {
      damaged("record " + shown(entry.name) + " declares an impossible size");
    }
    if (!by_folded_name_.emplace(folded(entry.name), entries_.size()).second) {
      damaged("record " + shown(entry.name) + " appears twice");
    }
    entries_.push_back(std::move(entry));
  }
}

std::string ZipIndex::read_small_stored(const caffe2::serialize::ReadAdapterInterface& in, const ZipEntry& entry,
                                        std::size_t max_size) {
  if (entry.method != 0 || entry.uncompressed_size > max_size) damaged("record " + shown(entry.name) + " is not small and stored");
  const std::string header = read_exact(in, entry.local_header_offset, LOCAL_HEADER_SIZE);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  if (le(h, 4) != 0x04034b50) damaged("bad local header of " + shown(entry.name));
  const std::uint64_t start = entry.local_header_offset + LOCAL_HEADER_SIZE + le(h + 26, 2) + le(h + 28, 2);
  const std::string bytes = read_exact(in, start, entry.compressed_size);
  if (crc32_of(bytes) != entry.crc32) damaged("checksum mismatch in " + shown(entry.name));
  return bytes;
}

const ZipEntry* ZipIndex::find(const std::string& name) const {
  const auto it = by_folded_name_.find(folded(name));
  return it == by_folded_name_.end() ? nullptr : &entries_[it->second];
}

}  // namespace ldv::models::io
