#include "desktop_app/services/updater/apply.h"

// Installing over a running installation is only done on Linux so far; elsewhere the update
// check still works, but updates_supported() is false because nothing can be installed.
namespace ldv::updater {

std::filesystem::path installation_dir_for(const std::filesystem::path& executable) {
#if defined(__APPLE__)
  // The bundle: <bundle>/Contents/MacOS/<program>.
  return executable.parent_path().parent_path().parent_path();
#else
  return executable.parent_path();
#endif
}

bool installation_writable(const std::filesystem::path&) { return false; }

void install_archive(const std::filesystem::path&, const std::filesystem::path&, const std::string&,
                     const ApplyOptions&) {
  throw UpdaterError("Installing updates is not available on this platform.");
}

void start_detached(const std::filesystem::path&, const std::vector<std::string>&) {
  throw UpdaterError("Installing updates is not available on this platform.");
}

std::vector<std::string> own_arguments() { return {}; }

}  // namespace ldv::updater
