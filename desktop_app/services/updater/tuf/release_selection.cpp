#include "desktop_app/services/updater/tuf/release_selection.h"

#include <algorithm>

namespace ldv::tuf {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the "digits(.digits)+" run at the start of text (0 when there is none with a dot).
std::size_t dotted_number_length(std::string_view text) {
  std::size_t pos = 0, groups = 0;
  while (true) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) {
      if (groups == 0) return 0;
      return groups >= 2 ? start - 1 : 0;  // a trailing '.' is not part of the number
    }
    ++groups;
    if (pos < text.size() && text[pos] == '.' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
      continue;
    }
    return groups >= 2 ? pos : 0;
  }
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  const std::size_t n = dotted_number_length(text);
  if (n == 0) return std::nullopt;
  ReleaseVersion v;
  std::uint64_t value = 0;
  bool have = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '.') {
      v.numbers.push_back(value);
      value = 0;
      have = false;
      continue;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    have = true;
  }
  if (have) v.numbers.push_back(value);
  v.suffix = std::string(text.substr(n));
  return v;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Same numbers: a release ranks above its pre-releases; pre-releases by their text.
  if (a.suffix.empty() != b.suffix.empty()) return a.suffix.empty() ? 1 : -1;
  return a.suffix < b.suffix ? -1 : a.suffix > b.suffix ? 1 : 0;
}

std::optional<ReleaseName> parse_release_name(std::string_view name) {
  constexpr std::string_view kExt = ".zip";
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kExt.size());
  for (std::size_t pos = stem.rfind('-'); pos != std::string_view::npos && pos > 0;
       pos = stem.rfind('-', pos - 1)) {
    if (dotted_number_length(stem.substr(pos + 1)) > 0)
      return ReleaseName{std::string(stem.substr(0, pos)), std::string(stem.substr(pos + 1))};
    if (pos == 0) break;
  }
  return std::nullopt;
}

std::optional<Release> newest_release(const std::vector<TargetInfo>& targets, std::string_view app_name,
                                      std::string_view current_version) {
  const auto current = parse_release_version(current_version);
  if (!current) return std::nullopt;
  std::optional<Release> best;
  std::optional<ReleaseVersion> best_version;
  for (const TargetInfo& target : targets) {
    const auto name = parse_release_name(target.name);
    if (!name || name->app_name != app_name) continue;
    const auto version = parse_release_version(name->version);
    if (!version || !version->suffix.empty()) continue;
    if (compare_versions(*version, *current) <= 0) continue;
    if (best_version && compare_versions(*version, *best_version) <= 0) continue;
    best = Release{target, name->version};
    best_version = version;
  }
  return best;
}

}  // namespace ldv::tuf
