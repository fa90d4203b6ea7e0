// Only X11 has a guardian program so far; elsewhere the session runs with an inactive guardian.
#include "runtime/guardian/input_guardian.h"

namespace ldv::runtime {

std::unique_ptr<InputGuardian> InputGuardian::start(const std::filesystem::path&) {
  return std::unique_ptr<InputGuardian>(new InputGuardian());
}

InputGuardian::~InputGuardian() = default;
void InputGuardian::note_key(std::int64_t, bool) {}
void InputGuardian::note_button(const std::string&, bool) {}
void InputGuardian::clear() {}
void InputGuardian::send(const std::string&) {}
std::optional<int> InputGuardian::close() { return std::nullopt; }

}  // namespace ldv::runtime
