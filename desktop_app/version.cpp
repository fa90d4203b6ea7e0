#include "desktop_app/version.h"

#ifndef LDV_APP_VERSION
#error "LDV_APP_VERSION is set by the build"
#endif

namespace ldv {
const char* app_version() { return LDV_APP_VERSION; }
}  // namespace ldv
