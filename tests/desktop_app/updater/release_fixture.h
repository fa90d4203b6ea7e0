#pragma once
// Release archives and installed prefixes for the updater tests: ZIP files written with libzip
// (with Unix modes, links and any names, so that bad archives can be made too) and a digest of a
// whole directory tree (names, types, modes, contents) to show that nothing changed.
#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"

namespace ldv::updater::test {

struct ArchiveEntry {
  std::string name;  // "bin/Ludovane"; a trailing "/" makes a directory entry
  std::string data;
  std::uint32_t mode = 0100644;  // file type and permission bits as stored
};

inline void make_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw RuntimeError("zip_open failed");
  for (const ArchiveEntry& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw RuntimeError("zip add failed for " + e.name);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  if (zip_close(archive) != 0) throw RuntimeError("zip_close failed");
}

// Every entry below `root`: relative name, type, permission bits, content or link target.
inline std::string tree_digest(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    const std::string rel = fs::relative(p, root).generic_string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string line = rel + " mode=" + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(p).string();
      it.disable_recursion_pending();
    } else if (S_ISREG(st.st_mode)) {
      line += " data=" + read_file_bytes(p);
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline void put_file(const std::filesystem::path& path, const std::string& data, std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  write_file_bytes(path, data);
  std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace);
}

// An installed prefix of the old version, with a neighbour's program in bin/ that no release
// of ours may touch.
inline void make_installed_prefix(const std::filesystem::path& prefix) {
  using std::filesystem::perms;
  put_file(prefix / "bin" / "Ludovane", "old program", perms(0755));
  put_file(prefix / "bin" / "ldv-record", "old recorder", perms(0755));
  put_file(prefix / "bin" / "someone-elses-tool", "not ours", perms(0755));
  put_file(prefix / "share" / "ludovane" / "packaging" / "packaged", "", perms(0644));
  put_file(prefix / "share" / "ludovane" / "packaging" / "root.json", "{\"old\":1}", perms(0644));
  put_file(prefix / "share" / "ludovane" / "desktop_app" / "styles" / "dark.qss", "old dark", perms(0644));
  put_file(prefix / "share" / "ludovane" / "dropped_in_new_release.txt", "old only", perms(0644));
  put_file(prefix / "share" / "icons" / "hicolor" / "64x64" / "apps" / "ludovane.png", "old icon", perms(0644));
  put_file(prefix / "share" / "icons" / "hicolor" / "64x64" / "apps" / "other.png", "other icon", perms(0644));
}

// The new version's archive, as the packaging script lays it out.
inline std::vector<ArchiveEntry> new_release_entries() {
  return {
      {"bin/", "", 040755},
      {"bin/Ludovane", "new program", 0100755},
      {"bin/ldv-record", "new recorder", 0100755},
      {"share/ludovane/packaging/packaged", "", 0100644},
      {"share/ludovane/packaging/root.json", "{\"new\":2}", 0100644},
      {"share/ludovane/desktop_app/styles/dark.qss", "new dark", 0100644},
      {"share/ludovane/desktop_app/styles/light.qss", "new light", 0100644},
      {"share/icons/hicolor/64x64/apps/ludovane.png", "new icon", 0100644},
      {"share/applications/ludovane.desktop", "[Desktop Entry]\n", 0100644},
  };
}

}  // namespace ldv::updater::test
