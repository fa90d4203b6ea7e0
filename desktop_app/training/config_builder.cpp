#include "desktop_app/training/config_builder.h"

#include "desktop_app/utils/formatting.h"
#include "models/registry.h"
#include "models/v1/tiers/tiers.h"
#include "project_system/projects.h"
#include "recorder/keybinds_io.h"

namespace ldv::training {

namespace {

// A missing key or a value of another kind becomes an empty object, so the fields can be set.
Json& object_member(Json& parent, const char* key) {
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

}  // namespace

void set_training_fields(Json& training, const TrainingOptions& options) {
  training["device"] = options.device;
  training["epochs"] = options.epochs;
  training["batch_size"] = options.batch_size;
  training["num_workers"] = options.num_workers;
  training["learning_rate"] = options.learning_rate;
  training["weight_decay"] = options.weight_decay;
  training["grad_clip"] = options.grad_clip;
  training["log_interval"] = options.log_interval;
  training["save_every_epochs"] = options.save_every_epochs;
  training["seed"] = options.seed;
  training["gradient_accumulation_enabled"] = options.gradient_accumulation_enabled;
  training["gradient_accumulation_steps"] = options.gradient_accumulation_steps;
  training["binary_pos_weight_cap"] = options.binary_pos_weight_cap;
  training["mouse_huber_beta"] = options.mouse_huber_beta;
  training["calibrate_binary_thresholds"] = options.calibrate_binary_thresholds;
  training["validation_fraction"] = options.validation_fraction;
  training["validation_interval_steps"] = options.validation_interval_steps;
}

Json build_training_config(const projects::Project& project, const std::vector<std::filesystem::path>& capture_dirs,
                           const recorder::KeybindList& keybinds, const TrainingOptions& options) {
  // v1 is the only version with tiers; the version object says where this installation keeps them.
  const models::ModelVersion version = models::get_model_version(project.model_version());
  Json config = models::v1::resolve_tier_config(options.model_tier_id, version);
  config["model_version"] = project.model_version();

  // Members of an ordered object live in a vector: a reference into `config` is used only until
  // the next key is added to it, hence one block per section.
  {
    Json& data = object_member(config, "data");
    Json dataset_dirs = Json::array();
    for (const std::filesystem::path& dir : capture_dirs) {
      dataset_dirs.push_back(formatting::relative_to_project(project, dir));
    }
    data["dataset_dirs"] = std::move(dataset_dirs);
    data["feature_device"] = options.feature_device;
  }
  {
    Json& training = object_member(config, "training");
    set_training_fields(training, options);
    training["checkpoint_dir"] = "checkpoints/current_run";
    if (options.custom_auxiliary_objectives) {
      training["custom_auxiliary_objectives"] = true;
      training["next_feature_loss_weight"] = options.next_feature_loss_weight;
      training["inverse_dynamics_loss_weight"] = options.inverse_dynamics_loss_weight;
    } else {
      // Without the flag the tier's own weights (already in the block) apply.
      training.erase("custom_auxiliary_objectives");
    }
  }
  config["keybinds_json"] = formatting::relative_to_project(project, project.keybinds_path());
  config["keybinds"] = recorder::serialize_keybinds(keybinds);
  object_member(config, "model")["capability_feature_dim"] = static_cast<long long>(keybinds.size());
  return config;
}

}  // namespace ldv::training
