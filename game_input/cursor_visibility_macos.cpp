// CGCursorIsVisible is looked up at run time from ApplicationServices, once per process; when it
// cannot be found the answer is unknown.
#include <dlfcn.h>

#include <cstdint>

#include "game_input/cursor_visibility.h"

namespace ldv::input {
namespace {

using CursorIsVisibleFn = std::uint32_t (*)();

constexpr const char* APPLICATION_SERVICES_PATH =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

CursorIsVisibleFn cursor_is_visible_fn() {
  static const CursorIsVisibleFn fn = []() -> CursorIsVisibleFn {
    void* framework = dlopen(APPLICATION_SERVICES_PATH, RTLD_LAZY | RTLD_LOCAL);
    if (!framework) return nullptr;
    return reinterpret_cast<CursorIsVisibleFn>(dlsym(framework, "CGCursorIsVisible"));
  }();
  return fn;
}

}  // namespace

CursorVisibility is_system_cursor_visible() {
  const CursorIsVisibleFn fn = cursor_is_visible_fn();
  if (!fn) return CursorVisibility::unknown;
  return fn() != 0 ? CursorVisibility::visible : CursorVisibility::hidden;
}

}  // namespace ldv::input
