#include <mutex>

#include "recorder/capture/x11_display.h"

namespace ldv::recorder {
namespace {

std::mutex& display_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& display_override() {
  static std::string name;
  return name;
}

}  // namespace

void set_x11_display_name(std::string name) {
  std::lock_guard lock(display_mutex());
  display_override() = std::move(name);
}

std::string x11_display_name() {
  std::lock_guard lock(display_mutex());
  return display_override();
}

}  // namespace ldv::recorder
