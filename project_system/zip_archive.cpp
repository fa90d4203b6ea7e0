#include "project_system/zip_archive.h"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

namespace ldv::projects {

namespace fs = std::filesystem;

namespace {

// CRC-32 (IEEE 802.3, reflected), as ZIP stores it. Checked here rather than trusted to libzip,
// which only compares once a stream reaches its end.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc_update(std::uint32_t crc, std::string_view bytes) {
  const auto& table = crc_table();
  crc = ~crc;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown error";
}

std::string archive_error_text(zip_t* archive) { return zip_error_text(zip_get_error(archive)); }

// What the central directory says, read independently of libzip: libzip does not expose the
// general-purpose flag bits, and its names stop at the first NUL byte.
struct RawCentralEntry {
  std::string name;
  std::uint16_t flags = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

bool read_at(std::FILE* file, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  if (size == 0) return true;
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(out.data(), 1, size, file) == size;
}

// The central directory as the last end-of-central-directory record describes it (zip64 aware).
// Empty when the file does not parse this way; the caller then falls back to libzip's view.
std::optional<std::vector<RawCentralEntry>> read_raw_central_directory(const fs::path& path,
                                                                       std::uint64_t expected_count) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  const off_t end = ftello(file.get());
  if (end < 22) return std::nullopt;
  const std::uint64_t file_size = static_cast<std::uint64_t>(end);
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::string tail;
  if (!read_at(file.get(), file_size - tail_size, tail_size, tail)) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::size_t> eocd;
  for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
    if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  const std::uint64_t eocd_offset = file_size - tail_size + *eocd;
  std::uint64_t count = le16(t + *eocd + 10);
  std::uint64_t cd_size = le32(t + *eocd + 12);
  std::uint64_t cd_offset = le32(t + *eocd + 16);
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) && eocd_offset >= 20) {
    std::string locator;
    if (read_at(file.get(), eocd_offset - 20, 20, locator) && locator.compare(0, 4, "PK\x06\x07") == 0) {
      const std::uint64_t z64_offset = le64(reinterpret_cast<const unsigned char*>(locator.data()) + 8);
      std::string z64;
      if (read_at(file.get(), z64_offset, 56, z64) && z64.compare(0, 4, "PK\x06\x06") == 0) {
        const auto* z = reinterpret_cast<const unsigned char*>(z64.data());
        count = le64(z + 32);
        cd_size = le64(z + 40);
        cd_offset = le64(z + 48);
      }
    }
  }
  if (count != expected_count || cd_offset > file_size || cd_size > file_size - cd_offset) return std::nullopt;
  std::string directory;
  if (!read_at(file.get(), cd_offset, static_cast<std::size_t>(cd_size), directory)) return std::nullopt;
  std::vector<RawCentralEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (directory.size() - pos < 46) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(directory.data() + pos);
    if (le32(h) != 0x02014b50u) return std::nullopt;
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    const std::size_t record = 46 + name_len + extra_len + comment_len;
    if (directory.size() - pos < record) return std::nullopt;
    out.push_back({directory.substr(pos + 46, name_len), le16(h + 8)});
    pos += record;
  }
  return out;
}

struct ZipCloser {
  void operator()(zip_t* archive) const {
    if (archive) zip_discard(archive);
  }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const {
    if (file) zip_fclose(file);
  }
};

}  // namespace

struct ZipReader::Handle {
  std::unique_ptr<zip_t, ZipCloser> archive;
};

ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

ZipReader ZipReader::open(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFoundError("ZIP archive not found: " + path.string());
  if (!fs::is_regular_file(path, ec)) throw ZipArchiveError("Not a ZIP archive: " + path.string());
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!raw) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw ZipArchiveError("Not a valid ZIP archive (" + text + "): " + path.string());
  }
  ZipReader reader;
  reader.handle_ = std::make_unique<Handle>();
  reader.handle_->archive.reset(raw);

  const zip_int64_t count = zip_get_num_entries(raw, 0);
  if (count < 0) throw ZipArchiveError("Not a valid ZIP archive: " + path.string());
  const auto raw_directory = read_raw_central_directory(path, static_cast<std::uint64_t>(count));

  reader.entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(raw, index, ZIP_FL_ENC_RAW, &st) != 0)
      throw ZipArchiveError("Unreadable ZIP entry (" + archive_error_text(raw) + "): " + path.string());
    const std::uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & needed) != needed) throw ZipArchiveError("Incomplete ZIP entry header: " + path.string());
    ZipEntry entry;
    entry.index = index;
    entry.name = st.name;
    entry.uncompressed_size = st.size;
    entry.compressed_size = st.comp_size;
    entry.compression_method = static_cast<std::uint16_t>(st.comp_method);
    entry.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    // libzip derives the encryption method from bit 0; keep it even if our own reading disagrees.
    const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    if (raw_directory) {
      const RawCentralEntry& cd = (*raw_directory)[static_cast<std::size_t>(i)];
      // Our view must describe the same entry (libzip shows NUL bytes in names as blanks).
      std::string shown = cd.name;
      std::replace(shown.begin(), shown.end(), '\0', ' ');
      if (shown == entry.name) {
        entry.name = cd.name;
        entry.flags = cd.flags;
      }
    }
    if (encrypted) entry.flags |= 1;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(raw, index, 0, &opsys, &attributes) == 0)
      entry.external_attributes = attributes;
    reader.entries_.push_back(std::move(entry));
  }
  return reader;
}

const ZipEntry* ZipReader::find(std::string_view name) const {
  for (const ZipEntry& entry : entries_)
    if (entry.name == name) return &entry;
  return nullptr;
}

void ZipReader::read(const ZipEntry& entry, const std::function<void(std::string_view chunk)>& sink,
                     std::size_t chunk_size) const {
  zip_t* archive = handle_ ? handle_->archive.get() : nullptr;
  if (!archive || entry.index >= entries_.size())
    throw ZipArchiveError("ZIP entry does not belong to this archive: '" + entry.name + "'");
  const ZipEntry& declared = entries_[static_cast<std::size_t>(entry.index)];
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, declared.index, 0));
  if (!file)
    throw ZipArchiveError("Cannot read ZIP entry '" + declared.name + "': " + archive_error_text(archive));
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  std::string buffer;
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  for (;;) {
    // Ask for one byte more than remains, so that data past the declared size shows itself
    // without ever being delivered.
    const std::uint64_t remaining = declared.uncompressed_size - total;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining == UINT64_MAX ? remaining : remaining + 1));
    buffer.resize(want);
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
    if (got < 0)
      throw ZipArchiveError("Corrupt ZIP entry '" + declared.name + "': " + zip_error_text(zip_file_get_error(file.get())));
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > remaining)
      throw ZipArchiveError("ZIP entry '" + declared.name + "' is larger than its declared size");
    total += static_cast<std::uint64_t>(got);
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    crc = crc_update(crc, chunk);
    sink(chunk);
  }
  if (total != declared.uncompressed_size)
    throw ZipArchiveError("ZIP entry '" + declared.name + "' ends before its declared size");
  if (crc != declared.crc) throw ZipArchiveError("ZIP entry '" + declared.name + "' fails its CRC check");
}

std::string ZipReader::read_all(const ZipEntry& entry) const {
  std::string out;
  read(entry, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
}

namespace {

// A fresh, unused name beside `path` (same directory, so the final rename is atomic).
fs::path reserve_temporary_sibling(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    throw ZipArchiveError("Cannot create a temporary file beside " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  return fs::path(pattern);
}

// The archive of no members: an end-of-central-directory record alone (libzip would delete the
// file instead of writing it).
void write_empty_zip(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const char record[22] = {'P', 'K', 5, 6};
  out.write(record, sizeof record);
  out.close();
  if (!out) throw ZipArchiveError("Cannot write " + path.string());
}

void write_members(const fs::path& temporary, const std::vector<ZipMember>& members, std::time_t stamp) {
  if (members.empty()) return write_empty_zip(temporary);
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw ZipArchiveError("Cannot create ZIP archive " + temporary.string() + ": " + text);
  }
  zip_t* za = archive.get();
  for (const ZipMember& member : members) {
    if (member.name.empty() || member.name.back() == '/')
      throw ZipArchiveError("Not a file member name: '" + member.name + "'");
    zip_source_t* source = nullptr;
    if (member.source_file) {
      std::error_code ec;
      if (!fs::is_regular_file(*member.source_file, ec))
        throw FileNotFoundError("File not found: " + member.source_file->string());
      source = zip_source_file(za, member.source_file->c_str(), 0, -1);
    } else {
      source = zip_source_buffer(za, member.data.data(), member.data.size(), 0);
    }
    if (!source)
      throw ZipArchiveError("Cannot add '" + member.name + "' to the archive: " + archive_error_text(za));
    const zip_int64_t index = zip_file_add(za, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      throw ZipArchiveError("Cannot add '" + member.name + "' to the archive: " + archive_error_text(za));
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    // Permission bits only: no file-type bits, so nothing can read the member as a link or device.
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, 0600u << 16) != 0 ||
        zip_file_set_mtime(za, idx, stamp, 0) != 0)
      throw ZipArchiveError("Cannot set up '" + member.name + "' in the archive: " + archive_error_text(za));
  }
  if (zip_close(za) != 0) throw ZipArchiveError("Cannot write ZIP archive: " + archive_error_text(za));
  archive.release();  // zip_close freed it
}

}  // namespace

void write_zip(const fs::path& path, const std::vector<ZipMember>& members, std::time_t stamp,
               const std::function<void(const fs::path& finished)>& check) {
  const fs::path temporary = reserve_temporary_sibling(path);
  try {
    write_members(temporary, members, stamp);
    if (check) check(temporary);
    fs::rename(temporary, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace ldv::projects
