#include "models/v1/training/loop/checkpoint_writer.h"

#include <chrono>
#include <cstdio>

#include "common/errors.h"
#include "common/fs.h"
#include "common/time.h"
#include "models/io/archive.h"
#include "models/io/atomic_file.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/optimizer_state.h"

namespace ldv::models::v1 {
namespace {

std::string model_version_of(const Json& config) {
  if (config.is_object()) {
    const auto it = config.find("model_version");
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  return "v1";
}

Json keybinds_of(const Json& config) {
  if (config.is_object()) {
    const auto it = config.find("keybinds");
    if (it != config.end()) return *it;
  }
  return nullptr;
}

// Sidecars are pure ASCII, so any tool can read the checkpoint list whatever its encoding.
void write_sidecar(const std::filesystem::path& path, const Json& sidecar) {
  JsonFormat format;
  format.indent = 2;
  format.item_separator = ",";
  format.ensure_ascii = true;
  const std::string text = dump_json(sidecar, format) + "\n";
  io::write_atomically(path, [&](std::FILE* file) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      throw RuntimeError("Could not write " + path_text(path) + ".");
    }
  });
}

}  // namespace

std::string epoch_checkpoint_name(std::int64_t epoch) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "epoch_%03lld.pt", static_cast<long long>(epoch));
  return buf;
}

std::string checkpoint_timestamp() {
  return format_utc_iso(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

io::ArchiveValue json_to_archive(const Json& value) { return io::from_json(value); }

void save_checkpoint(const std::filesystem::path& path, torch::nn::Module& model,
                     const torch::optim::AdamW& optimizer, std::int64_t epoch, double train_loss, const Json& config,
                     const CosineSchedule* schedule, std::optional<double> val_loss, const std::string& kind,
                     std::optional<std::int64_t> current_epoch, std::optional<std::int64_t> step,
                     std::optional<std::int64_t> total_steps, const StatusCallback& status,
                     const std::optional<BestEpoch>& best) {
  Json summary = Json::object();
  summary["checkpoint_kind"] = kind;
  summary["epoch"] = epoch;
  summary["completed_epoch"] = epoch;
  summary["current_epoch"] = current_epoch.value_or(epoch);
  summary["train_loss"] = train_loss;
  summary["saved_at"] = checkpoint_timestamp();
  if (val_loss) summary["val_loss"] = *val_loss;
  if (step) summary["step"] = *step;
  if (total_steps) summary["total_steps"] = *total_steps;
  if (best) add_best_epoch(summary, *best);

  io::ArchiveDict payload;
  payload.set("artifact_schema_version", ARTIFACT_SCHEMA_VERSION);
  payload.set("artifact_kind", TRAINING_CHECKPOINT_KIND);
  payload.set("model_version", model_version_of(config));
  payload.set("epoch", epoch);
  payload.set("train_loss", train_loss);
  payload.set("val_loss", val_loss ? io::ArchiveValue(*val_loss) : io::ArchiveValue());
  payload.set("optimizer_state", optimizer_state_to_archive(optimizer, model));
  payload.set("scheduler_state", schedule ? schedule->state() : io::ArchiveValue());
  payload.set("config", json_to_archive(config));
  payload.set("keybinds", json_to_archive(keybinds_of(config)));
  payload.set("training", json_to_archive(summary));
  payload.set("model_state", model_state_to_archive(model));
  io::save_archive(path, payload);

  Json sidecar = Json::object();
  sidecar["artifact_schema_version"] = ARTIFACT_SCHEMA_VERSION;
  sidecar["artifact_kind"] = TRAINING_CHECKPOINT_KIND;
  for (const auto& [key, value] : summary.items()) sidecar[key] = value;
  sidecar["train_loss"] = round_to(train_loss, 6);
  if (val_loss) sidecar["val_loss"] = round_to(*val_loss, 6);
  if (best) sidecar["best_val_loss"] = round_to(best->val_loss, 6);
  write_sidecar(std::filesystem::path(path).replace_extension(".json"), sidecar);

  emit_status("[checkpoint] saved " + path_text(path), status);
}

void save_model_artifact(const std::filesystem::path& path, torch::nn::Module& model, const Json& config,
                         const Json& metadata, const StatusCallback& status) {
  Json training = metadata.is_object() ? metadata : Json::object();
  const auto saved_at = training.find("saved_at");
  if (saved_at == training.end() || !python_truthy(*saved_at)) {
    const auto finished_at = training.find("finished_at");
    Json when = finished_at != training.end() && python_truthy(*finished_at) ? *finished_at
                                                                             : Json(checkpoint_timestamp());
    training["saved_at"] = std::move(when);
  }

  io::ArchiveDict payload;
  payload.set("artifact_schema_version", ARTIFACT_SCHEMA_VERSION);
  payload.set("artifact_kind", MODEL_BUNDLE_KIND);
  payload.set("model_version", model_version_of(config));
  payload.set("config", json_to_archive(config));
  payload.set("keybinds", json_to_archive(keybinds_of(config)));
  payload.set("training", json_to_archive(training));
  payload.set("model_state", model_state_to_archive(model));
  io::save_archive(path, payload);

  emit_status("[model] saved artifact " + path_text(path), status);
}

}  // namespace ldv::models::v1
