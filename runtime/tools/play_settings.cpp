#include "runtime/tools/play_settings.h"

#include <cmath>
#include <cstdlib>

#include "desktop_app/inference/model_overrides.h"
#include "desktop_app/inference/runtime_config.h"
#include "desktop_app/inference/thresholds.h"
#include "models/io/checkpoint_reader.h"
#include "recorder/keybinds_io.h"

namespace ldv::play {

namespace fs = std::filesystem;

namespace {

double threshold_number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) {
    throw UsageError("--threshold expects a number, got " + quoted_literal(text) + ".");
  }
  return value;
}

std::string counted(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool has_any(const Json& overrides) { return overrides.is_object() && !overrides.empty(); }

}  // namespace

void add_threshold_argument(Json& thresholds, const std::string& value) {
  const auto equals = value.find('=');
  if (equals == std::string::npos || equals == 0) throw UsageError("--threshold expects SECTION=P1,P2,...");
  Json list = Json::array();
  const std::string rest = value.substr(equals + 1);
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t comma = std::min(rest.find(',', start), rest.size());
    list.push_back(threshold_number(rest.substr(start, comma - start)));
    start = comma + 1;
  }
  thresholds[value.substr(0, equals)] = list;
}

models::v1::BackbonePrecisionSetting backbone_precision_argument(const std::string& value) {
  if (const auto setting = models::v1::parse_backbone_precision(value)) return *setting;
  throw UsageError("--backbone-precision expects fp32, bf16 or auto, got " + quoted_literal(value) + ".");
}

PlaySettings build_play_settings(const PlaySources& sources, const std::function<void(const std::string&)>& warn) {
  const models::io::ArchiveDict payload = models::io::load_checkpoint_payload(sources.model);
  const Json config = models::io::to_json(payload.at(std::string("config")));

  // A saved model keeps the user's choices from the inference screen beside its file.
  const fs::path metadata = sources.model.parent_path() / "trained_model.json";
  const inference::SavedModelOverrides overrides = inference::read_saved_model_overrides(metadata, warn);
  const domain::CheckpointRuntimeConfig runtime = inference::runtime_config_from_training_config(
      config, sources.model.parent_path(), overrides.threshold_overrides, overrides.binding_overrides);

  PlaySettings out;
  out.training_keybinds = runtime.training_keybinds;
  out.keybinds = sources.keybinds ? recorder::load_keybinds_json(*sources.keybinds) : runtime.inference_keybinds;
  out.thresholds = runtime.inference_thresholds;
  if (has_any(overrides.threshold_overrides) || has_any(overrides.binding_overrides)) out.overrides_file = metadata;

  // The command line wins over the stored overrides, but only where it names what the model has:
  // a mistyped section or a short list would otherwise be ignored without a word.
  for (const auto& [name, values] : sources.thresholds.items()) {
    const auto found = out.thresholds.find(name);
    if (found == out.thresholds.end()) {
      for (const recorder::KeybindSection& section : out.training_keybinds) {
        if (section.section_name == name) {
          throw UsageError("--threshold: section " + quoted_literal(name) +
                           " has no thresholds: it holds mouse or stick motion");
        }
      }
      std::string known;
      for (const recorder::KeybindSection& section : out.training_keybinds) {
        if (out.thresholds.count(section.section_name)) known += (known.empty() ? "" : ", ") + section.section_name;
      }
      throw UsageError("--threshold: no section " + quoted_literal(name) + " in the model's keybinds (sections: " +
                       (known.empty() ? std::string("none") : known) + ")");
    }
    if (values.size() != found->second.size()) {
      throw UsageError("--threshold: section " + quoted_literal(name) + " has " +
                       counted(found->second.size(), "key") + ", got " + counted(values.size(), "threshold"));
    }
    for (std::size_t i = 0; i < values.size(); ++i) found->second[i] = inference::coerce_threshold(values[i]);
  }
  return out;
}

}  // namespace ldv::play
