#pragma once
// Checks the live loop makes each frame: that the model's outputs are usable numbers, and that the
// game window still exists.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "recorder/capture/window_capture.h"

namespace ldv::runtime {

inline constexpr const char* NON_FINITE_OUTPUTS_MESSAGE =
    "The model produced non-finite outputs (NaN or infinity); it cannot play. Retrain or pick another model.";
inline constexpr const char* GAME_WINDOW_CLOSED_MESSAGE = "The game window closed.";
inline constexpr const char* HOLDING_UNFOCUSED_MESSAGE = "Holding: the game window is not focused";
inline constexpr const char* FOCUS_BACK_MESSAGE = "The game window has the focus again; the agent resumes.";

// True when every number anywhere in `scores` (nested objects and arrays included) is finite.
// Non-numbers are ignored.
bool all_numbers_finite(const Json& scores);

// Sections the player switched off do not act, whatever the model predicts for them (a model
// trained without capability inputs would otherwise go on pressing their keys): their part of
// the token is put at rest, every key up and every motion zero. Sections not named stay as they
// are.
void rest_disabled_sections(Json& token, const std::map<std::string, bool>& capabilities);

// The window with this id, looked up again; nothing when it no longer exists. Other failures of
// the window list propagate.
std::optional<recorder::WindowInfo> find_game_window(const recorder::WindowCapture& capture, std::string_view id);

}  // namespace ldv::runtime
