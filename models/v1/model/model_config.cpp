#include "models/v1/model/model_config.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "common/errors.h"

namespace ldv::models::v1 {
namespace {

std::int64_t integer_field(const Json& value, const char* name) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::floor(number)) return static_cast<std::int64_t>(number);
  }
  throw TypeError("ModelConfig field '" + std::string(name) + "' must be an integer, got " + python_type_name(value) +
                  " " + quoted_literal(value) + ".");
}

double real_field(const Json& value, const char* name) {
  if (value.is_number()) return value.get<double>();
  throw TypeError("ModelConfig field '" + std::string(name) + "' must be a number, got " + python_type_name(value) +
                  " " + quoted_literal(value) + ".");
}

// One table drives both directions, so reading and writing can never disagree on a field.
template <typename Visitor>
void visit_fields(ModelConfig& c, Visitor&& visit) {
  visit("feature_dim", c.feature_dim);
  visit("d_model", c.d_model);
  visit("feature_dropout", c.feature_dropout);
  visit("temporal_feature_dim", c.temporal_feature_dim);
  visit("capability_feature_dim", c.capability_feature_dim);
  visit("use_feature_deltas", c.use_feature_deltas);
  visit("feature_delta_dropout", c.feature_delta_dropout);
  visit("next_feature_prediction", c.next_feature_prediction);
  visit("next_feature_target_dim", c.next_feature_target_dim);
  visit("inverse_dynamics_prediction", c.inverse_dynamics_prediction);
  visit("nhead", c.nhead);
  visit("ff_dim", c.ff_dim);
  visit("num_layers", c.num_layers);
  visit("dropout", c.dropout);
  visit("max_seq_len", c.max_seq_len);
  visit("mouse_norm_abs_max_x", c.mouse_norm_abs_max_x);
  visit("mouse_norm_abs_max_y", c.mouse_norm_abs_max_y);
}

}  // namespace

ModelConfig ModelConfig::from_mapping(const Json& mapping) {
  ModelConfig config;
  if (mapping.is_null()) return config;
  if (!mapping.is_object()) {
    throw TypeError("ModelConfig expects an object, got " + python_type_name(mapping) + ".");
  }
  visit_fields(config, [&](const char* name, auto& field) {
    const auto it = mapping.find(name);
    if (it == mapping.end()) return;
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, bool>) {
      field = python_truthy(*it);
    } else if constexpr (std::is_same_v<Field, double>) {
      field = real_field(*it, name);
    } else {
      field = integer_field(*it, name);
    }
  });
  return config;
}

Json ModelConfig::to_json() const {
  Json out = Json::object();
  ModelConfig copy = *this;
  visit_fields(copy, [&](const char* name, const auto& field) { out[name] = field; });
  return out;
}

}  // namespace ldv::models::v1
