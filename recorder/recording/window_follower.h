#pragma once
// Keeps a recording on its window while the window moves, is re-created by its game (new id,
// same title) or disappears. Looked up at the start of capture, every half second and after a
// failed grab.
#include <optional>
#include <string>

#include "recorder/capture/window_capture.h"
#include "recorder/window_utils.h"

namespace ldv::recorder {

// Visible, not minimised, bounds not empty.
bool is_window_capturable(const WindowInfo& window);

class WindowFollower {
 public:
  // `remembered_id` is the id the user chose (none when the window was found by name);
  // `remembered_title` the title of the window found at the start.
  WindowFollower(const WindowCapture& capture, std::string window_name, std::optional<std::string> remembered_id,
                 std::string remembered_title);

  // The window to grab now:
  // - without a remembered id: the one window the name matches (remembered from then on);
  // - with one: that window when it is capturable; else the one capturable window whose title
  //   is exactly the remembered title, or else the only capturable window whose text contains
  //   it; else the lookup error of the id, or the window found by id even though it cannot be
  //   grabbed (the grab then says why).
  WindowInfo refresh();

  const std::optional<std::string>& remembered_id() const { return remembered_id_; }
  const std::string& remembered_title() const { return remembered_title_; }

 private:
  std::optional<WindowInfo> adopt_by_title();

  const WindowCapture& capture_;
  std::string window_name_;
  std::optional<std::string> remembered_id_;
  std::string remembered_title_;
};

}  // namespace ldv::recorder
