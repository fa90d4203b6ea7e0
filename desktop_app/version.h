#pragma once
// The program's name, and the version shown in Settings and sent to the site and the update service.
namespace ldv {
inline constexpr const char* APP_NAME = "Ludovane";
// Defined in one object file (version.cpp, from the build's project version) so that a test build can link the
// same program under another version and be served as an update.
const char* app_version();
}  // namespace ldv
