#pragma once
// What the training screen's parameter panel holds, and the project's training configuration
// built from it (written to config.json before every run).
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::projects {
struct Project;
}

namespace ldv::training {

struct TrainingOptions {
  std::string model_tier_id;
  std::string feature_device;
  std::string device;
  long long epochs = 0;
  long long batch_size = 0;
  long long num_workers = 0;
  double learning_rate = 0.0;
  double weight_decay = 0.0;
  double grad_clip = 0.0;
  long long log_interval = 0;
  long long save_every_epochs = 0;
  long long seed = 0;
  bool gradient_accumulation_enabled = false;
  long long gradient_accumulation_steps = 0;
  double binary_pos_weight_cap = 0.0;
  double mouse_huber_beta = 0.0;
  bool calibrate_binary_thresholds = false;
  double validation_fraction = 0.0;
  long long validation_interval_steps = 0;
  bool custom_auxiliary_objectives = false;
  double next_feature_loss_weight = 0.0;
  double inverse_dynamics_loss_weight = 0.0;

  bool operator==(const TrainingOptions&) const = default;
};

// Writes the training fields of `options` into a training block, in this order: device, epochs,
// batch_size, num_workers, learning_rate, weight_decay, grad_clip, log_interval,
// save_every_epochs, seed, gradient_accumulation_enabled, gradient_accumulation_steps,
// binary_pos_weight_cap, mouse_huber_beta, calibrate_binary_thresholds, validation_fraction,
// validation_interval_steps. Keys already present keep their place; integers stay integers and
// reals are written as reals. The auxiliary weights are left alone.
void set_training_fields(Json& training, const TrainingOptions& options);

// The tier's resolved configuration with the options, the datasets (relative to the project root)
// and the keybinds filled in. Tier errors go to the caller.
Json build_training_config(const projects::Project& project, const std::vector<std::filesystem::path>& capture_dirs,
                           const recorder::KeybindList& keybinds, const TrainingOptions& options);

}  // namespace ldv::training
