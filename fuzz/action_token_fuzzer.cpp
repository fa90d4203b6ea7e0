// Action tokens come from dataset files and from the model: any sample must either decode or
// fail with one of the program's typed errors.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "recorder/action_codec.h"
#include "recorder/keybind_values.h"

namespace {

using namespace ldv;
using namespace ldv::recorder;

KeybindList fuzz_keybinds() {
  KeyBinding w;
  w.name = "W";
  w.code = input::KeyCode(119, "w", "linux");
  KeyBinding jump = w;
  jump.code = input::KeyCode(32);
  jump.tap_event = true;
  KeyBinding fire;
  fire.type = KeyType::mouse;
  KeyBinding pad;
  pad.type = KeyType::gamepad_button;
  pad.gamepad_button = 0;
  KeyBinding look;
  look.type = KeyType::mouse_delta;
  KeyBinding stick;
  stick.type = KeyType::stick_delta;
  stick.stick = "left";
  return {{"Move", {w, jump}, true}, {"Fire", {fire, pad}, true}, {"Look", {look}, true}, {"Stick", {stick}, false}};
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ActionCodec codec(fuzz_keybinds(), 400.0, 300.0);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json sample;
  try {
    sample = parse_json_with_depth_limit(text);
  } catch (const Error&) {
    return 0;
  }
  try {
    const DecodedActionToken decoded = codec.decode_action_token(sample);
    for (const Json& action : decoded.actions) {
      if (action["kind"] == "gamepad_stick") {
        const double x = action["x"].get<double>();
        const double y = action["y"].get<double>();
        require(std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= 1.0 && std::fabs(y) <= 1.0);
      } else {
        require(action["kind"] == "mouse_move");
        require(action["dx"] != 0 || action["dy"] != 0);
      }
    }
  } catch (const Error&) {
  }
  // The state members on their own, as the executor reads them.
  if (sample.is_object() && sample.contains("action") && sample["action"].is_object()) {
    for (const char* name : {"Move", "Fire", "Look"}) {
      try {
        const Json& action = sample["action"];
        const auto state = codec.normalize_section_state(name, action.contains(name) ? action[name] : Json());
        for (int slot : state) require(slot == 0 || slot == 1);
      } catch (const Error&) {
      }
    }
  }
  return 0;
}
