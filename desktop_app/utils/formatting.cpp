#include "desktop_app/utils/formatting.h"

#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "project_system/projects.h"

namespace ldv::formatting {

std::string utc_timestamp() { return ldv::utc_timestamp(); }

std::string slugify(std::string_view text) { return ldv::slugify(text, SLUG_FALLBACK); }

std::string relative_to_base(const std::filesystem::path& base, const std::filesystem::path& path) {
  const std::filesystem::path resolved_base = resolve_path(base);
  const std::filesystem::path resolved = resolve_path(path);
  std::filesystem::path relative = resolved.lexically_relative(resolved_base);
  // lexically_relative gives "" for unrelated roots and a leading ".." for paths outside.
  if (relative.empty() || *relative.begin() == "..") return path_text(path);
  return path_text(relative);
}

std::string relative_to_project(const projects::Project& project, const std::filesystem::path& path) {
  return relative_to_base(project.root, path);
}

std::string format_capture_frame_total(long long datasets, long long frames) {
  std::string text = "Total recorded: " + with_thousands(frames) + (frames == 1 ? " frame" : " frames");
  if (datasets <= 0) return text;
  return text + " in " + with_thousands(datasets) + (datasets == 1 ? " capture" : " captures");
}

}  // namespace ldv::formatting
