#pragma once
// Plain-language presentation of failures: GPU and driver problems recognised in a raw failure
// text, and the message shown when game windows cannot be listed.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ldv {
class Error;
}

namespace ldv::errors {

struct GpuErrorInfo {
  std::string title;    // window title and heading
  std::string summary;  // body; lines separated by "\n", paragraphs by an empty line
};

// Recognises GPU and driver failures in a failure text (normally a full error trace).
// Null when the text mentions no GPU marker at all, so the caller shows its own message.
std::optional<GpuErrorInfo> classify_gpu_error(std::string_view text);

// The message shown when listing game windows failed.
//
// The macOS window-listing interface (Quartz window services) failing to load is reported by
// the window discovery layer as a NotImplementedError whose text mentions "Quartz"; such an
// error gets a message saying that macOS windows cannot be listed. A PermissionError, or any
// error whose text mentions "Screen Recording", gets the Screen Recording instructions. Any
// other error gives its own text.
std::string window_discovery_error_message(const std::exception& error);
// Same for a captured exception; a non-standard exception gives "Unknown error", a null
// pointer an empty text.
std::string window_discovery_error_message(std::exception_ptr error);

inline constexpr const char* QUARTZ_UNAVAILABLE_MESSAGE =
    "macOS windows cannot be listed because the Quartz window services are unavailable.";
inline constexpr const char* SCREEN_RECORDING_DENIED_MESSAGE =
    "macOS denied Screen Recording access. Enable it for Ludovane in "
    "System Settings > Privacy & Security > Screen Recording, then restart the app.";

}  // namespace ldv::errors
