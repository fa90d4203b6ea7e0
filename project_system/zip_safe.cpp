#include "project_system/zip_safe.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "common/text.h"

namespace ldv::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t TYPE_MASK = 0170000;
constexpr std::uint32_t TYPE_FIFO = 0010000;
constexpr std::uint32_t TYPE_CHAR_DEVICE = 0020000;
constexpr std::uint32_t TYPE_BLOCK_DEVICE = 0060000;
constexpr std::uint32_t TYPE_SYMLINK = 0120000;
constexpr std::uint32_t TYPE_SOCKET = 0140000;

[[noreturn]] void refuse(const char* code, const std::string& message) { throw UnsafeZipMemberError(code, message); }

// POSIX lexical normalisation of a relative path: repeated slashes collapse, "." components go,
// ".." removes the component before it (or stays when there is none).
std::string normalise_posix(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The extension of the last path component, from its last dot (leading dots are part of the
// name), lower-cased; "" when there is none.
std::string extension_of(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const std::size_t leading = std::min(base.find_first_not_of('.'), base.size());
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot < leading) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Names that differ only in letter case land on one file on case-insensitive file systems.
std::string case_folded(const std::string& name) { return ldv::to_lower(name); }

bool within(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) return true;  // root given with a trailing slash
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

}  // namespace

bool is_safe_zip_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  // A colon anywhere is refused too: on Windows it names a drive ("C:x" after a separator is
  // still drive-relative for some APIs) or an alternate data stream of another file. Package
  // members never need one.
  if (name.find(':') != std::string_view::npos) return false;
  const std::string normal = normalise_posix(name);
  if (normal == "." || normal == ".." || normal.rfind("../", 0) == 0) return false;
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return normal == trimmed;
}

bool is_unsafe_entry_type(const ZipEntry& entry) {
  switch ((entry.external_attributes >> 16) & TYPE_MASK) {
    case TYPE_SYMLINK:
    case TYPE_BLOCK_DEVICE:
    case TYPE_CHAR_DEVICE:
    case TYPE_SOCKET:
    case TYPE_FIFO:
      return true;
    default:
      return false;
  }
}

void assert_safe_archive(const std::vector<ZipEntry>& entries, const ZipLimits& limits,
                         const std::optional<std::set<std::string>>& allowed_extensions) {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::unordered_set<std::string> seen;
  for (const ZipEntry& entry : entries) {
    if (++count > limits.max_file_count) refuse("too_many_archive_files", "ZIP archive contains too many files");
    if (entry.flags & 1u) refuse("encrypted_archive", "Encrypted ZIP entries are not allowed");
    // Stored and deflate only: other methods widen what the inflater has to trust.
    if (entry.compression_method != 0 && entry.compression_method != 8)
      refuse("unsupported_compression_method", "Unsupported ZIP compression method");
    if (!is_safe_zip_name(entry.name)) refuse("unsafe_archive_path", "Unsafe archive path: '" + entry.name + "'");
    if (is_unsafe_entry_type(entry)) refuse("unsafe_archive_entry", "ZIP archive contains unsafe entry types");
    if (entry.is_directory()) continue;
    if (!seen.insert(case_folded(entry.name)).second)
      refuse("duplicate_archive_entry", "ZIP archive contains duplicate entries");
    if (allowed_extensions && !allowed_extensions->count(extension_of(entry.name)))
      refuse("unsupported_archive_file_type", "Disallowed archive file type: '" + entry.name + "'");
    if (entry.uncompressed_size > limits.max_per_file_uncompressed_bytes)
      refuse("archive_entry_too_large", "ZIP archive entry is too large");
    total = entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressed_size;
    if (total > limits.max_uncompressed_bytes) refuse("archive_too_large", "ZIP uncompressed size is too large");
    // Nothing inflates out of nothing: a zero compressed size with content is a forged header.
    if (entry.compressed_size == 0 && entry.uncompressed_size > 0)
      refuse("unsafe_compression_ratio", "ZIP compression ratio is too high");
    if (entry.compressed_size > 0 &&
        static_cast<long double>(entry.uncompressed_size) / static_cast<long double>(entry.compressed_size) >
            static_cast<long double>(limits.max_compression_ratio))
      refuse("unsafe_compression_ratio", "ZIP compression ratio is too high");
  }
}

fs::path safe_zip_member(std::string_view name, const fs::path& destination_root) {
  const std::string text(name);
  if (!is_safe_zip_name(name)) refuse("unsafe_archive_path", "Unsafe archive member name: '" + text + "'");
  const fs::path root = fs::weakly_canonical(fs::absolute(destination_root));
  const fs::path target = fs::weakly_canonical(root / fs::path(text));
  if (!within(target, root)) refuse("unsafe_archive_path", "Archive member escapes destination: '" + text + "'");
  return target;
}

}  // namespace ldv::projects
