#pragma once
// A bounds-checked reading of a zip archive's central directory. The archive reader consults it
// before asking the container library for a record, so that sizes declared by a damaged or hostile
// file are checked against the file itself before any memory is allocated for them.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <caffe2/serialize/read_adapter_interface.h>

namespace ldv::models::io {

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
};

class ZipIndex {
 public:
  // ValueError naming the problem when the directory is damaged, uses an unsupported compression
  // method, declares sizes that cannot fit the file, or names one record twice (names compare
  // case-insensitively, as the container library looks them up).
  explicit ZipIndex(const caffe2::serialize::ReadAdapterInterface& in);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Null when absent.
  const ZipEntry* find(const std::string& name) const;

  // The bytes of a small stored (uncompressed) record, checked against its local header and its
  // checksum. ValueError otherwise.
  static std::string read_small_stored(const caffe2::serialize::ReadAdapterInterface& in, const ZipEntry& entry,
                                       std::size_t max_size);

 private:
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> by_folded_name_;
};

}  // namespace ldv::models::io
