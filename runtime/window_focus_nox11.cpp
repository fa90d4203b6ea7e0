#include "runtime/window_focus.h"

namespace ldv::runtime {
namespace {

class UnknownFocus final : public FocusProbe {
 public:
  FocusState check() override { return FocusState::Unknown; }
};

}  // namespace

std::unique_ptr<FocusProbe> make_window_focus_probe(const std::string&) { return std::make_unique<UnknownFocus>(); }

}  // namespace ldv::runtime
