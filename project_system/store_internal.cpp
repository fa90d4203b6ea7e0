#include "project_system/store_internal.h"

#include <algorithm>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace ldv::projects::detail {

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string directory_name(const fs::path& dir) {
  fs::path normal = fs::absolute(dir).lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return path_text(normal.filename());
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return quoted_literal(value);
}

bool has_value(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  struct Entry {
    std::string key;
    std::string raw;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string raw = path_text(entry.path().filename());
    entries.push_back({to_lower(raw), raw, entry.path()});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.raw < b.raw;
  });
  std::vector<fs::path> result;
  result.reserve(entries.size());
  for (auto& entry : entries) result.push_back(std::move(entry.path));
  return result;
}

void link_or_copy_model_file(const fs::path& source, const fs::path& target, bool allow_link) {
  std::error_code ec;
  if (allow_link) {
    // Link the file itself, not a symbolic link that may point at it.
    fs::path real = fs::canonical(source, ec);
    if (ec) real = source;
    fs::create_hard_link(real, target, ec);
    if (!ec) return;
  }
  // Different filesystem (or links unsupported): copy under a temporary name so that a
  // half-copied model.pt is never visible.
  const fs::path temp = atomic_temp_path(target);
  try {
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
    fs::rename(temp, target);
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace ldv::projects::detail
