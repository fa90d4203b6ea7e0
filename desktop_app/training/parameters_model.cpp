#include "desktop_app/training/parameters_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "models/registry.h"
#include "models/v1/tiers/tiers.h"
#include "project_system/projects.h"

namespace ldv::training {

namespace {

using O = TrainingOptions;

constexpr std::string_view MODEL_TIER = "Model Tier";
constexpr std::string_view DEVICES = "Devices";
constexpr std::string_view TRAINING = "Training";
constexpr std::string_view AUXILIARY = "Auxiliary Objectives";

double standard_default(std::string_view key) {
  for (const StandardDefault& entry : STANDARD_TRAINING_DEFAULTS) {
    if (entry.key == key) return entry.value;
  }
  throw std::logic_error("no standard default for " + std::string(key));
}

const std::vector<ParameterField>& field_table() {
  using enum FieldKind;
  using enum ConfigSection;
  using enum InitialRule;
  static const std::vector<ParameterField> fields = {
      {MODEL_TIER, "Tier", "model_tier", top, choice, 0, 0, 0, 0, special, 0, "", &O::model_tier_id},
      {DEVICES, "Feature Device", "feature_device", data, choice, 0, 0, 0, 0, special, 0,
       "Device for precomputing visual features. MPS is recommended on Apple Silicon.", &O::feature_device},
      {DEVICES, "Training Device", "device", training, choice, 0, 0, 0, 0, special, 0,
       "Device used during model training.", &O::device},
      {TRAINING, "Epochs", "epochs", training, integer, 1, 100000, 0, 1, standard, standard_default("epochs"),
       "Number of complete passes over the selected captures.", &O::epochs},
      {TRAINING, "Batch Size", "batch_size", training, integer, 1, 4096, 0, 1, standard_batch, 8,
       "Training batch size. Lower it if the selected device runs out of memory.", &O::batch_size},
      {TRAINING, "Data Workers", "num_workers", training, integer, 0, 64, 0, 1, standard,
       standard_default("num_workers"),
       "Parallel workers for loading batches. 4 is a good default on Apple Silicon.", &O::num_workers},
      {TRAINING, "Gradient Accumulation", "gradient_accumulation_enabled", training, boolean, 0, 1, 0, 0, standard,
       standard_default("gradient_accumulation_enabled"),
       "Accumulates gradients across multiple batches before each optimizer step.",
       &O::gradient_accumulation_enabled},
      {TRAINING, "Accumulation Steps", "gradient_accumulation_steps", training, integer, 1, 1024, 0, 1, standard,
       standard_default("gradient_accumulation_steps"), "Number of batches to accumulate before one optimizer step.",
       &O::gradient_accumulation_steps},
      {TRAINING, "Learning Rate", "learning_rate", training, real, 0, 1, 8, 0.0001, standard,
       standard_default("learning_rate"), "", &O::learning_rate},
      {TRAINING, "Weight Decay", "weight_decay", training, real, 0, 10, 6, 0.001, standard,
       standard_default("weight_decay"), "", &O::weight_decay},
      {TRAINING, "Grad Clip", "grad_clip", training, real, 0, 1000, 4, 0.1, standard, standard_default("grad_clip"),
       "Maximum gradient norm. 0 disables clipping.", &O::grad_clip},
      {TRAINING, "Log Interval", "log_interval", training, integer, 1, 100000, 0, 1, resolved, 20, "",
       &O::log_interval},
      {TRAINING, "Save Every Epochs", "save_every_epochs", training, integer, 1, 100000, 0, 1, resolved, 1,
       "Checkpoint frequency during training.", &O::save_every_epochs},
      {TRAINING, "Random Seed", "seed", training, integer, 0, 2147483647, 0, 1, resolved, 42, "", &O::seed},
      {TRAINING, "Binary Pos Weight Cap", "binary_pos_weight_cap", training, real, 1, 1000, 3, 1, resolved, 10.0,
       "Maximum positive-class weight for rare binary actions.", &O::binary_pos_weight_cap},
      {TRAINING, "Analog Huber Beta", "mouse_huber_beta", training, real, 0.000001, 1000, 4, 0.1, resolved, 1.0,
       "SmoothL1 beta for normalized mouse and stick regression.", &O::mouse_huber_beta},
      {TRAINING, "Auto-calibrate Thresholds", "calibrate_binary_thresholds", training, boolean, 0, 1, 0, 0, standard,
       standard_default("calibrate_binary_thresholds"),
       "Calibrates per-action inference thresholds after training so binary actions do not rely on a fixed 0.5 "
       "cutoff.",
       &O::calibrate_binary_thresholds},
      {TRAINING, "Validation Fraction", "validation_fraction", training, real, 0, 0.5, 3, 0.01, resolved, 0.1,
       "Fraction of each capture held out at the tail for validation. 0 disables validation.",
       &O::validation_fraction},
      {TRAINING, "Validation Every N Steps", "validation_interval_steps", training, integer, 0, 1000000, 0, 1,
       resolved, 200,
       "How often to evaluate validation loss during an epoch (in optimizer steps). 0 = only at end of each epoch.",
       &O::validation_interval_steps},
      {AUXILIARY, "Custom auxiliary loss weights", "custom_auxiliary_objectives", training, boolean, 0, 1, 0, 0,
       special, 0,
       "When off, next-frame and inverse-dynamics weights follow the selected model tier. When on, the weights "
       "below are saved and used as-is (e.g. enable aux losses on Nano).",
       &O::custom_auxiliary_objectives},
      {AUXILIARY, "Next-frame loss weight", "next_feature_loss_weight", training, real, 0, 1, 4, 0.01, special, 0,
       "Self-supervised loss: predict a compact signature of the next frame's visual features. 0 disables the "
       "auxiliary head. Tier presets: 0 on Nano/Micro/Tiny, 0.03 on Small, 0.05 on Medium/Large.",
       &O::next_feature_loss_weight},
      {AUXILIARY, "Inverse dynamics loss weight", "inverse_dynamics_loss_weight", training, real, 0, 1, 4, 0.01,
       special, 0,
       "Self-supervised loss: predict the action that caused a transition between two hidden states. 0 disables "
       "the auxiliary head. Tier presets: 0 on Nano/Micro/Tiny, 0.05 on Small, 0.1 on Medium/Large.",
       &O::inverse_dynamics_loss_weight},
  };
  return fields;
}

std::string lower_trimmed(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

const Json* member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

const Json& section_of(const Json& config, std::string_view name) {
  static const Json empty = Json::object();
  const Json* section = member_of(config, name);
  return section && section->is_object() ? *section : empty;
}

// A stored value as the field's kind; a value of another kind counts as absent.
std::optional<double> number_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) {
    const double number = value->get<double>();
    if (std::isfinite(number)) return number;
    return std::nullopt;
  }
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

std::string text_of(const Json* value, std::string_view fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

void assign(TrainingOptions& options, const ParameterField& field, double value) {
  if (field.kind == FieldKind::integer || field.kind == FieldKind::real) value = std::clamp(value, field.minimum, field.maximum);
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(options.*member)>;
        if constexpr (std::is_same_v<T, long long>) {
          options.*member = static_cast<long long>(std::trunc(value));
        } else if constexpr (std::is_same_v<T, double>) {
          options.*member = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          options.*member = value != 0.0;
        }
      },
      field.member);
}

std::string pick_device(const Json* stored, const PanelChoices& choices) {
  std::string device = text_of(stored, "cpu");
  if (choices.available_device) device = choices.available_device(device);
  if (choices.devices.empty()) return device;
  const bool listed = std::find(choices.devices.begin(), choices.devices.end(), device) != choices.devices.end();
  return listed ? device : choices.devices.front();
}

std::string pick_tier(const Json* stored, const std::vector<std::string>& tier_ids) {
  if (tier_ids.empty()) return text_of(stored, models::v1::DEFAULT_TIER_ID);
  const auto listed = [&](const std::string& id) {
    return std::find(tier_ids.begin(), tier_ids.end(), id) != tier_ids.end();
  };
  const std::string wanted = models::v1::normalize_tier_id(text_of(stored, models::v1::DEFAULT_TIER_ID));
  if (listed(wanted)) return wanted;
  if (listed(std::string(models::v1::DEFAULT_TIER_ID))) return std::string(models::v1::DEFAULT_TIER_ID);
  return tier_ids.front();
}

}  // namespace

long long standard_batch_size(std::string_view device) {
  const std::string type = lower_trimmed(device.substr(0, device.find(':')));
  return type == "cuda" || type == "mps" ? 16 : 8;
}

std::span<const ParameterField> parameter_fields() { return field_table(); }

const ParameterField& parameter_field(std::string_view key) {
  for (const ParameterField& field : field_table()) {
    if (field.key == key) return field;
  }
  throw std::out_of_range("no parameter field " + std::string(key));
}

AuxiliaryWeights auxiliary_weights_of(const Json& resolved_tier_config) {
  const Json* training = member_of(resolved_tier_config, "training");
  if (!training || !training->is_object()) return {};
  return {number_of(member_of(*training, "next_feature_loss_weight")).value_or(0.0),
          number_of(member_of(*training, "inverse_dynamics_loss_weight")).value_or(0.0)};
}

AuxiliaryWeights tier_auxiliary_loss_defaults(const std::string& tier_id, const std::string& model_version) {
  return auxiliary_weights_of(models::v1::resolve_tier_config(tier_id, models::get_model_version(model_version)));
}

std::set<std::string> explicit_training_keys(const Json& raw_config) {
  std::set<std::string> keys;
  const Json* training = member_of(raw_config, "training");
  if (!training || !training->is_object()) return keys;
  for (const auto& item : training->items()) keys.insert(item.key());
  return keys;
}

std::set<std::string> explicit_training_keys(const projects::Project& project) {
  try {
    return explicit_training_keys(read_json_file(project.config_path()));
  } catch (const std::exception&) {
    return {};
  }
}

TrainingOptions initial_parameter_values(const Json& resolved, const std::set<std::string>& explicit_keys,
                                         const PanelChoices& choices) {
  const Json& data = section_of(resolved, "data");
  const Json& training = section_of(resolved, "training");
  TrainingOptions values;
  values.model_tier_id = pick_tier(member_of(resolved, "model_tier"), choices.tier_ids);
  values.feature_device = pick_device(member_of(data, "feature_device"), choices);
  values.device = pick_device(member_of(training, "device"), choices);

  for (const ParameterField& field : parameter_fields()) {
    const Json* stored = member_of(training, field.key);
    const bool is_explicit = explicit_keys.contains(std::string(field.key));
    switch (field.rule) {
      case InitialRule::resolved:
        assign(values, field, number_of(stored).value_or(field.fallback));
        break;
      case InitialRule::standard:
        assign(values, field, is_explicit ? number_of(stored).value_or(field.fallback) : field.fallback);
        break;
      case InitialRule::standard_batch: {
        const double standard_value = static_cast<double>(standard_batch_size(values.device));
        assign(values, field, is_explicit ? number_of(stored).value_or(standard_value) : standard_value);
        break;
      }
      case InitialRule::special:
        break;
    }
  }

  // Custom weights: the stored flag decides; without it, storing either weight means custom.
  const AuxiliaryWeights tier_weights =
      choices.tier_defaults ? choices.tier_defaults(values.model_tier_id) : AuxiliaryWeights{};
  if (explicit_keys.contains("custom_auxiliary_objectives")) {
    const Json* flag = member_of(training, "custom_auxiliary_objectives");
    values.custom_auxiliary_objectives = flag && python_truthy(*flag);
  } else {
    values.custom_auxiliary_objectives =
        explicit_keys.contains("next_feature_loss_weight") || explicit_keys.contains("inverse_dynamics_loss_weight");
  }
  values.next_feature_loss_weight = tier_weights.next_feature;
  values.inverse_dynamics_loss_weight = tier_weights.inverse_dynamics;
  if (values.custom_auxiliary_objectives) {
    if (explicit_keys.contains("next_feature_loss_weight")) {
      assign(values, parameter_field("next_feature_loss_weight"),
             number_of(member_of(training, "next_feature_loss_weight")).value_or(tier_weights.next_feature));
    }
    if (explicit_keys.contains("inverse_dynamics_loss_weight")) {
      assign(values, parameter_field("inverse_dynamics_loss_weight"),
             number_of(member_of(training, "inverse_dynamics_loss_weight")).value_or(tier_weights.inverse_dynamics));
    }
  }
  return values;
}

Json autosave_training_config(Json config, const TrainingOptions& values) {
  if (!config.is_object()) config = Json::object();
  config["model_tier"] = values.model_tier_id;
  for (const char* retired : {"initialization", "pretrained_base", "model"}) config.erase(retired);
  // One block per section: a reference into an ordered object dies when a key is added to it.
  {
    Json& data = config["data"];
    if (!data.is_object()) data = Json::object();
    data["feature_device"] = values.feature_device;
  }
  Json& training = config["training"];
  if (!training.is_object()) training = Json::object();
  set_training_fields(training, values);
  if (values.custom_auxiliary_objectives) {
    training["custom_auxiliary_objectives"] = true;
    training["next_feature_loss_weight"] = values.next_feature_loss_weight;
    training["inverse_dynamics_loss_weight"] = values.inverse_dynamics_loss_weight;
  } else {
    for (const char* key : {"custom_auxiliary_objectives", "next_feature_loss_weight", "inverse_dynamics_loss_weight"}) {
      training.erase(key);
    }
  }
  for (const char* obsolete :
       {"train_feature_extractor", "feature_extractor_lr", "feature_extractor_weight_decay",
        "feature_extractor_frozen_stages"}) {
    training.erase(obsolete);
  }
  return config;
}

}  // namespace ldv::training
