#pragma once
// Evaluating a saved model on recorded data: every window of the chosen frames goes through the
// network, its output is decoded into the action token live play would send (same thresholds,
// same mouse scales), and that token is paired with the recorded token of the window's target
// frame. The pairs make the report of evaluation_report.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/evaluation/evaluation_report.h"
#include "models/v1/training/shards/shard_builder.h"

namespace ldv::models::v1 {

inline constexpr const char* EVALUATION_JSON_FILENAME = "evaluation.json";
inline constexpr const char* EVALUATION_HTML_FILENAME = "evaluation.html";

struct EvaluationOptions {
  // Empty: the datasets the model was trained on.
  std::vector<std::filesystem::path> dataset_dirs;
  // By default a dataset the model trained on is evaluated on its held-out tail only (the frames
  // training never fitted); other datasets always in full. With all_frames every frame counts.
  bool all_frames = false;
  std::string device = "cpu";
  // Given: the complete load, refused outside these roots. Absent: the plain-data load that
  // live play uses for any file.
  std::optional<std::vector<io::TrustRoot>> trust_roots;
  // Where relative paths of the model's configuration point; default the model file's directory.
  std::optional<std::filesystem::path> config_base_dir;
  std::int64_t batch_size = 32;
  std::int64_t timeline_frames = DEFAULT_TIMELINE_FRAMES;
  FrameFeatureFunction features;  // stand-in for the backbone when building shards; empty: the backbone
  StatusCallback status;
  // Windows done / total; may throw to stop.
  std::function<void(std::int64_t done, std::int64_t total)> progress;
};

// The report document: {format, model, datasets: [{dir, scope: "validation"|"all", items,
// evaluated}], then the members of compute_evaluation_report}. Makes the feature shards of every
// dataset current first. ValueError "No datasets to evaluate." when neither the options nor the
// model name any; loader and checkpoint errors propagate.
Json evaluate_model(const std::filesystem::path& model_file, const EvaluationOptions& options = {});

// Writes report_to_json and report_to_html of `report` to the two paths (atomically).
void write_evaluation_files(const Json& report, const std::filesystem::path& json_path,
                            const std::filesystem::path& html_path);

}  // namespace ldv::models::v1
