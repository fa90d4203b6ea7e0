#pragma once
// Synthetic mouse input in two modes: "camera" (the default; relative device motion for games
// that hide and capture the pointer, through the platform's relative back end where there is
// one, else the hook layer) and "cursor" (a visible pointer moved by position through the
// hook layer). Movements can be spread over time (mouse_smoothing.h).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game_input/hook/hook_layer.h"
#include "game_input/native/output_backends.h"

namespace ldv::input {

inline constexpr const char* MOUSE_MODE_CAMERA = "camera";
inline constexpr const char* MOUSE_MODE_CURSOR = "cursor";

class MouseController {
 public:
  using BackendFactory = std::function<std::unique_ptr<MouseBackend>()>;

  MouseController();  // build_relative_mouse_backend
  explicit MouseController(BackendFactory relative_backend_factory);
  ~MouseController();  // close()
  MouseController(const MouseController&) = delete;
  MouseController& operator=(const MouseController&) = delete;

  std::string mouse_mode() const;
  // Trimmed, any case: "camera" or "cursor"; else ValueError "Unsupported mouse mode: '{mode}'.
  // Expected 'camera' or 'cursor'.". Switching to cursor closes the relative back end.
  void set_mouse_mode(std::string_view mode);

  // (0, 0) does nothing. With a positive finite duration the movement is smoothed and this
  // call blocks for about that long; otherwise it is applied at once.
  void move(int dx, int dy, std::optional<double> duration_s = std::nullopt);
  // Closes the relative back end, then places the pointer.
  void move_absolute(int x, int y);
  // The name is normalised; the held set records what this controller pressed (drags are
  // built from it).
  void press(std::string_view button = "left");
  void release(std::string_view button = "left");
  // The held set is not changed.
  void click(std::string_view button = "left", int count = 1);
  void scroll(int dx = 0, int dy = 0);
  std::pair<int, int> position();
  // Gives the pointer back: the relative back end is cleaned up and forgotten (the next
  // camera-mode use creates a new one).
  void close();

  // The buttons this controller holds, sorted.
  std::vector<std::string> held_buttons() const;

 private:
  void apply_now(int dx, int dy);
  HookLayer& hook();
  MouseBackend* relative_backend();

  BackendFactory factory_;
  std::shared_ptr<HookLayer> hook_;
  std::unique_ptr<MouseBackend> relative_;
  bool relative_tried_ = false;
  std::string mode_ = MOUSE_MODE_CAMERA;
  mutable std::mutex held_mutex_;
  std::set<std::string> held_;
};

}  // namespace ldv::input
