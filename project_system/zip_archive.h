#pragma once
// ZIP archives for project packages, on libzip. The reader reports each entry exactly as its
// central directory declares it (the raw name is both the name checked and the name extracted)
// and never delivers more bytes for an entry than it declares; the writer produces the package
// form: regular files only, deflate, mode 0600 with no file-type bits, and the output appears only
// once it is complete (written to a temporary sibling, then renamed).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace ldv::projects {

// A file that is not a readable ZIP archive, or an entry whose data does not match its headers
// (inflates past its declared size, ends short of it, fails its CRC).
class ZipArchiveError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;                       // raw bytes of the central directory name
  std::uint16_t flags = 0;                // general-purpose bit flags (bit 0: encrypted)
  std::uint32_t external_attributes = 0;  // Unix mode in the high 16 bits when made on Unix
  std::uint64_t uncompressed_size = 0;    // as declared
  std::uint64_t compressed_size = 0;      // as declared
  std::uint16_t compression_method = 0;   // 0 stored, 8 deflate
  std::uint32_t crc = 0;
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
 public:
  // ZipArchiveError when the file cannot be opened as a ZIP archive; FileNotFoundError when it
  // does not exist.
  static ZipReader open(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry with exactly this raw name, or null.
  const ZipEntry* find(std::string_view name) const;

  // Streams the entry's uncompressed bytes in chunks of at most `chunk_size` bytes. ZipArchiveError
  // when the data would exceed the declared size, ends before it, or fails its CRC; bytes past
  // the declared size are never delivered.
  void read(const ZipEntry& entry, const std::function<void(std::string_view chunk)>& sink,
            std::size_t chunk_size = 1 << 20) const;
  // The whole entry; for small members (descriptor, manifest, signature, keybinds).
  std::string read_all(const ZipEntry& entry) const;

 private:
  ZipReader() = default;
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
};

struct ZipMember {
  std::string name;
  std::string data;                                 // the bytes, unless `source_file` is set
  std::optional<std::filesystem::path> source_file;  // streamed from this file instead
};

// Writes the members in order: deflate, mode 0600 without type bits, modification time `stamp`,
// no directory entries. The archive is written to a temporary sibling of `path`; `check`, when
// given, is called with that finished file (and may throw to refuse it) before it is renamed
// over `path`. On any failure nothing is left at `path` or beside it.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members, std::time_t stamp,
               const std::function<void(const std::filesystem::path& finished)>& check = {});

}  // namespace ldv::projects
