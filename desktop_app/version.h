#pragma once
// The program version shown in Settings and sent to the update service.
namespace ldv {
inline constexpr const char* APP_VERSION = "0.1.9";
inline constexpr const char* APP_NAME = "Ludovane";
}  // namespace ldv
