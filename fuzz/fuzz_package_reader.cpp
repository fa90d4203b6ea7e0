// Project packages arrive from the network: any byte string must either open as a ZIP archive or
// fail with a ValueError (ZipArchiveError, UnsafeZipMemberError), and reading an entry must never
// deliver more bytes than it declares nor succeed with bytes that fail its CRC. Names the safety
// rules accept must resolve inside the destination. Anything else thrown aborts the run.
//
// The reader works on paths, so each input goes into an in-memory file opened through /proc.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "project_system/zip_archive.h"
#include "project_system/zip_safe.h"

namespace {

namespace fs = std::filesystem;
using namespace ldv::projects;

// Reads stop here: a small input cannot legitimately declare more than deflate's ~1032:1 of itself.
constexpr std::uint64_t MAX_BYTES_READ = 64ull << 20;

struct ReadBudgetExhausted {};

const fs::path& input_path() {
  static const fs::path path = [] {
    const int fd = ::memfd_create("ldv-package-fuzz", 0);
    if (fd < 0) std::abort();
    return fs::path("/proc/self/fd") / std::to_string(fd);
  }();
  return path;
}

const fs::path& destination_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "ldv-package-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::canonical(pattern);
  }();
  return root;
}

void write_input(const std::uint8_t* data, std::size_t size) {
  const int fd = std::stoi(input_path().filename().string());
  if (::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void check_entry_names(const ZipReader& reader) {
  for (const ZipEntry& entry : reader.entries()) {
    if (!is_safe_zip_name(entry.name)) continue;
    // A name the rules accept lands inside the destination (which holds no links).
    const fs::path target = safe_zip_member(entry.name, destination_root());
    const std::string root = destination_root().string() + "/";
    if (target != destination_root() && target.string().rfind(root, 0) != 0) std::abort();
  }
}

void read_entries(const ZipReader& reader) {
  std::uint64_t budget = MAX_BYTES_READ;
  for (const ZipEntry& entry : reader.entries()) {
    std::uint64_t delivered = 0;
    try {
      reader.read(entry, [&](std::string_view chunk) {
        delivered += chunk.size();
        if (delivered > entry.uncompressed_size) std::abort();
        if (chunk.size() > budget) throw ReadBudgetExhausted{};
        budget -= chunk.size();
      }, 64 * 1024);
    } catch (const ZipArchiveError&) {
      continue;
    }
    if (delivered != entry.uncompressed_size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_input(data, size);
  try {
    const ZipReader reader = ZipReader::open(input_path());
    try {
      assert_safe_archive(reader.entries(), ZipLimits{}, std::set<std::string>{".pt", ".sig", ".json"});
    } catch (const UnsafeZipMemberError&) {
    }
    check_entry_names(reader);
    read_entries(reader);
  } catch (const ReadBudgetExhausted&) {
  } catch (const ldv::ValueError&) {
  }
  return 0;
}
