#pragma once
// The training parameter form without widgets: the table of fields the form is built from, the
// values it starts with, and the configuration an autosave writes.
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "desktop_app/training/config_builder.h"

namespace ldv::projects {
struct Project;
}

namespace ldv::training {

// Shown unless the project's config.json stores the key in its training section: the tier's
// values are tuned for the model, these for a first run on the user's own data.
struct StandardDefault {
  std::string_view key;
  double value;  // booleans as 0 / 1
};
inline constexpr StandardDefault STANDARD_TRAINING_DEFAULTS[] = {
    {"epochs", 20},
    {"num_workers", 0},
    {"learning_rate", 0.0003},
    {"weight_decay", 0.01},
    {"grad_clip", 1.0},
    {"gradient_accumulation_enabled", 0},
    {"gradient_accumulation_steps", 1},
    {"calibrate_binary_thresholds", 1},
};

// 16 for "cuda" and "mps" (the text before any ":", trimmed and lower-cased), else 8.
long long standard_batch_size(std::string_view device);

enum class FieldKind { integer, real, boolean, choice };
// Where the key lives in config.json.
enum class ConfigSection { top, data, training };
enum class InitialRule {
  resolved,        // the resolved configuration's value, else `fallback`
  standard,        // explicit value when stored, else the standard default (`fallback`)
  standard_batch,  // explicit value when stored, else standard_batch_size(training device)
  special,         // tier, devices and auxiliary weights: their own rules
};

using OptionsMember = std::variant<long long TrainingOptions::*, double TrainingOptions::*, bool TrainingOptions::*,
                                   std::string TrainingOptions::*>;

struct ParameterField {
  std::string_view group;
  std::string_view label;
  std::string_view key;
  ConfigSection section;
  FieldKind kind;
  double minimum;
  double maximum;
  int decimals;
  double step;
  InitialRule rule;
  double fallback;
  std::string_view tooltip;  // empty: none
  OptionsMember member;      // the TrainingOptions field the value goes to
};

// Every field of the form, group by group, in display order.
std::span<const ParameterField> parameter_fields();
const ParameterField& parameter_field(std::string_view key);

struct AuxiliaryWeights {
  double next_feature = 0.0;
  double inverse_dynamics = 0.0;
  bool operator==(const AuxiliaryWeights&) const = default;
};
// training.next_feature_loss_weight and training.inverse_dynamics_loss_weight of a resolved tier
// configuration, 0.0 when absent (both when the training section is not an object).
AuxiliaryWeights auxiliary_weights_of(const Json& resolved_tier_config);
// The same for a tier of the project's model version (resolve_tier_config; tier errors propagate).
AuxiliaryWeights tier_auxiliary_loss_defaults(const std::string& tier_id, const std::string& model_version = "v1");

// The keys the project's config.json stores in its training section; empty when the file is
// missing, unreadable or has no such object.
std::set<std::string> explicit_training_keys(const Json& raw_config);
std::set<std::string> explicit_training_keys(const projects::Project& project);

// What the initial values depend on besides the configuration.
struct PanelChoices {
  std::vector<std::string> tier_ids;  // in list order
  std::vector<std::string> devices;   // device_choices()
  std::function<std::string(const std::string&)> available_device;
  std::function<AuxiliaryWeights(const std::string& tier_id)> tier_defaults;
};

// The values the form starts with: `resolved` is load_default_training_config's result, `explicit_keys`
// the training keys the project's file stores itself.
TrainingOptions initial_parameter_values(const Json& resolved, const std::set<std::string>& explicit_keys,
                                         const PanelChoices& choices);

// The configuration an autosave writes: `resolved` (an empty object when it is not one) with
// the tier, devices and training fields of `values`, the custom auxiliary weights when on (the
// three keys removed when off), and the retired keys removed.
Json autosave_training_config(Json resolved, const TrainingOptions& values);

}  // namespace ldv::training
