#include "recorder/recording/window_follower.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::recorder {

bool is_window_capturable(const WindowInfo& window) {
  return window.is_visible && !window.is_minimized && !window.bounds.is_empty();
}

WindowFollower::WindowFollower(const WindowCapture& capture, std::string window_name,
                               std::optional<std::string> remembered_id, std::string remembered_title)
    : capture_(capture),
      window_name_(std::move(window_name)),
      remembered_id_(std::move(remembered_id)),
      remembered_title_(std::move(remembered_title)) {}

WindowInfo WindowFollower::refresh() {
  if (!remembered_id_) {
    WindowInfo window = capture_.get_window(window_name_, std::nullopt);
    remembered_id_ = window.id;
    remembered_title_ = window.title;
    return window;
  }

  std::optional<WindowInfo> by_id;
  std::exception_ptr lookup_error;
  try {
    by_id = capture_.get_window_by_id(*remembered_id_, true);
  } catch (const LookupError&) {
    lookup_error = std::current_exception();
  }
  if (by_id && is_window_capturable(*by_id)) {
    remembered_title_ = by_id->title;
    return *by_id;
  }
  if (std::optional<WindowInfo> adopted = adopt_by_title()) return *adopted;
  if (lookup_error) std::rethrow_exception(lookup_error);
  return *by_id;
}

std::optional<WindowInfo> WindowFollower::adopt_by_title() {
  if (trim(remembered_title_).empty()) return std::nullopt;
  std::vector<WindowInfo> capturable;
  for (WindowInfo& window : capture_.find_windows(remembered_title_, true)) {
    if (is_window_capturable(window)) capturable.push_back(std::move(window));
  }
  const WindowInfo* chosen = nullptr;
  int exact = 0;
  for (const WindowInfo& window : capturable) {
    if (window.title == remembered_title_) {
      ++exact;
      chosen = &window;
    }
  }
  if (exact != 1) chosen = capturable.size() == 1 ? &capturable.front() : nullptr;
  if (!chosen) return std::nullopt;
  remembered_id_ = chosen->id;
  remembered_title_ = chosen->title;
  return *chosen;
}

}  // namespace ldv::recorder
