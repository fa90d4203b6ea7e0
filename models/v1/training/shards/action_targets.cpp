#include "models/v1/training/shards/action_targets.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "game_input/motion_scales.h"

namespace ldv::models::v1 {
namespace {

using recorder::SectionKind;

// Loosely typed numbers as recorded files hold them: numbers, booleans and numeric texts; anything
// else reads as 0.
double loose_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return 0.0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end != nullptr && *end == '\0') return parsed;
  }
  return 0.0;
}

// int(value) for a state entry; nullopt when it cannot be read as an integer.
std::optional<long long> state_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return static_cast<long long>(std::trunc(v));
  }
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end != nullptr && *end == '\0') return parsed;
  }
  return std::nullopt;
}

double read_scale(const Json& meta, const char* key, const std::filesystem::path& path) {
  if (!meta.contains(key)) return 400.0;
  const Json& value = meta.at(key);
  const double scale = value.is_number() && !value.is_boolean() ? value.get<double>() : NAN;
  if (!std::isfinite(scale) || scale <= 0.0) {
    throw ValueError(path_text(path) + " field '" + key + "' must be positive, got " + quoted_literal(value) + ".");
  }
  return scale;
}

bool move_flag(const Json& value, double a, double b) {
  if (value.contains("move")) return python_truthy(value.at("move"));
  return a != 0.0 || b != 0.0;
}

}  // namespace

ActionTokenMetadata load_action_token_metadata(const std::filesystem::path& dataset_dir) {
  ActionTokenMetadata result;
  const auto path = dataset_dir / "action_meta.json";
  if (!std::filesystem::exists(path)) return result;
  const Json meta = read_json_file(path);
  if (!meta.is_object()) throw ValueError("Expected " + path_text(path) + " to contain an object.");
  result.mouse_norm_abs_max_x = read_scale(meta, "mouse_norm_abs_max_x", path);
  result.mouse_norm_abs_max_y = read_scale(meta, "mouse_norm_abs_max_y", path);
  return result;
}

MouseTarget normalize_mouse_regression_target(std::string_view section_name, const Json& value,
                                              double mouse_norm_abs_max_x, double mouse_norm_abs_max_y) {
  const std::string name = quoted_literal(section_name);
  if (!value.is_object()) {
    throw ValueError("Expected mouse delta action for section " + name + ", got " + quoted_literal(value) + ".");
  }
  auto get = [&](const char* key) { return value.contains(key) ? loose_number(value.at(key)) : 0.0; };
  MouseTarget target;
  if (value.contains("dx_raw") || value.contains("dy_raw") || value.contains("dx") || value.contains("dy")) {
    const bool raw = value.contains("dx_raw") || value.contains("dy_raw");
    target.dx_raw = get(raw ? "dx_raw" : "dx");
    target.dy_raw = get(raw ? "dy_raw" : "dy");
    const auto n = input::normalize_mouse_delta(target.dx_raw, target.dy_raw, mouse_norm_abs_max_x, mouse_norm_abs_max_y);
    target.nx = n.nx;
    target.ny = n.ny;
  } else if (value.contains("nx") || value.contains("ny")) {
    target.nx = input::clamp_normalized_mouse_value(get("nx"));
    target.ny = input::clamp_normalized_mouse_value(get("ny"));
    target.dx_raw = target.nx * mouse_norm_abs_max_x;
    target.dy_raw = target.ny * mouse_norm_abs_max_y;
  } else if (value.contains("angle") || value.contains("speed")) {
    throw ValueError("Legacy mouse motion targets for section " + name +
                     " are no longer supported. Expected dx_raw/dy_raw, dx/dy, or nx/ny.");
  } else {
    throw ValueError("Mouse delta action for section " + name + " must contain dx_raw/dy_raw, dx/dy, or nx/ny.");
  }
  target.move = move_flag(value, target.nx, target.ny);
  if (!target.move) target.nx = target.ny = 0.0;
  return target;
}

StickTarget normalize_stick_regression_target(std::string_view section_name, const Json& value) {
  const std::string name = quoted_literal(section_name);
  if (!value.is_object()) {
    throw ValueError("Expected stick delta action for section " + name + ", got " + quoted_literal(value) + ".");
  }
  if (value.contains("stick_angle") || value.contains("stick_speed")) {
    throw ValueError("Legacy stick motion targets for section " + name +
                     " are no longer supported. Expected stick_x/stick_y.");
  }
  const char* kx = nullptr;
  const char* ky = nullptr;
  if (value.contains("stick_x") || value.contains("stick_y")) {
    kx = "stick_x";
    ky = "stick_y";
  } else if (value.contains("x") || value.contains("y")) {
    kx = "x";
    ky = "y";
  } else {
    throw ValueError("Stick delta action for section " + name + " must contain stick_x/stick_y.");
  }
  StickTarget target;
  target.x = value.contains(kx) ? input::clamp_stick_value(value.at(kx)) : 0.0;
  target.y = value.contains(ky) ? input::clamp_stick_value(value.at(ky)) : 0.0;
  target.move = move_flag(value, target.x, target.y);
  if (!target.move) target.x = target.y = 0.0;
  return target;
}

std::vector<SectionTargetArrays> build_action_targets(const std::vector<const Json*>& samples,
                                                      const std::vector<recorder::SectionTargetSpec>& specs,
                                                      const ActionTokenMetadata& scales, std::int64_t first_index) {
  const std::size_t n = samples.size();
  std::vector<SectionTargetArrays> out(specs.size());
  for (std::size_t s = 0; s < specs.size(); ++s) {
    if (specs[s].kind == SectionKind::state) {
      out[s].state.assign(n * static_cast<std::size_t>(specs[s].width.value_or(0)), 0);
    } else {
      out[s].delta.assign(n * 2, 0.0f);
      out[s].move.assign(n, 0);
    }
  }
  for (std::size_t row = 0; row < n; ++row) {
    const Json& sample = *samples[row];
    const std::string index = std::to_string(first_index + static_cast<std::int64_t>(row));
    if (!sample.is_object()) {
      throw ValueError("Expected each metadata sample to be a dict, got " + python_type_name(sample) + ".");
    }
    const Json action = sample.contains("action") ? sample.at("action") : Json();
    if (!action.is_object()) {
      throw ValueError("Expected action dict in sample " + index + ", got " + quoted_literal(action) + ".");
    }
    for (std::size_t s = 0; s < specs.size(); ++s) {
      const auto& spec = specs[s];
      const std::string name = quoted_literal(spec.section_name);
      if (!action.contains(spec.section_name)) {
        throw ValueError("Action in sample " + index + " is missing section " + name + ".");
      }
      const Json& value = action.at(spec.section_name);
      if (spec.kind == SectionKind::state) {
        const int width = spec.width.value_or(0);
        if (!value.is_array()) {
          throw ValueError("Expected list action for section " + name + ", got " + quoted_literal(value) + ".");
        }
        if (static_cast<int>(value.size()) != width) {
          throw ValueError("Expected " + std::to_string(width) + " values for section " + name + ", got " +
                           std::to_string(value.size()) + ".");
        }
        for (int k = 0; k < width; ++k) {
          const auto bit = state_integer(value[k]);
          if (!bit || (*bit != 0 && *bit != 1)) {
            throw ValueError("State values for section " + name + " must be 0 or 1, got " +
                             quoted_literal(value[k]) + ".");
          }
          out[s].state[row * width + k] = static_cast<std::uint8_t>(*bit);
        }
      } else if (spec.kind == SectionKind::mouse_delta) {
        const auto t = normalize_mouse_regression_target(spec.section_name, value, scales.mouse_norm_abs_max_x,
                                                         scales.mouse_norm_abs_max_y);
        out[s].delta[row * 2] = static_cast<float>(t.nx);
        out[s].delta[row * 2 + 1] = static_cast<float>(t.ny);
        out[s].move[row] = t.move ? 1 : 0;
      } else {
        const auto t = normalize_stick_regression_target(spec.section_name, value);
        out[s].delta[row * 2] = static_cast<float>(t.x);
        out[s].delta[row * 2 + 1] = static_cast<float>(t.y);
        out[s].move[row] = t.move ? 1 : 0;
      }
    }
  }
  return out;
}

}  // namespace ldv::models::v1
