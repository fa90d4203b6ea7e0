#pragma once
// The evaluation report of a model: how well its decoded predictions match the recorded actions
// over a run of frames. Tensor-free: the numbers come from pairs of action tokens, so the report
// can be computed (and checked) from hand-written tokens as well as from a network's output.
//
// Report document (every rate a number in [0, 1], or null when it has no denominator):
//   frames                      number of pairs
//   keys      [{section, key, type, threshold, tp, fp, fn, tn, support, predicted,
//               precision, recall, f1}]            one per binary key, keybind order
//   binary    {keys, micro_f1, macro_f1}             macro: mean over keys whose f1 is defined
//   noop      {recorded, predicted, recorded_rate, predicted_rate, agreement}
//   analog    [{section, type, unit, recorded_moving, predicted_moving, move_precision,
//               move_recall, mae_x, mae_y, mae, mae_moving, direction_frames,
//               direction_agreement}]              one per mouse_delta / stick_delta section
//   timeline  {dataset, first_frame, last_frame, frames, frame_indices, rows: [{section, key,
//               recorded, predicted}]}               rows as strings of '0'/'1', one per frame
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/v1/inference/mouse_scales.h"
#include "models/v1/inference/thresholds.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

inline constexpr std::int64_t DEFAULT_TIMELINE_FRAMES = 200;

// One evaluated frame: the recorded token of the target frame and the token the model played.
struct EvaluationPair {
  std::string dataset;     // the dataset directory the frame belongs to
  std::int64_t frame = 0;  // index of the target frame in that dataset's metadata.json
  Json recorded;
  Json predicted;
};

struct ReportOptions {
  std::int64_t timeline_frames = DEFAULT_TIMELINE_FRAMES;
  // Turns recorded mouse tokens that only carry nx/ny into pixels.
  MouseNormScales mouse_scales;
};

// Motion of an analog section in a token: pixels for a mouse section (dx/dy, else dx_raw/dy_raw,
// else nx/ny times the scales), stick position for a stick section (stick_x/stick_y, else x/y).
// Absent, null or malformed values are no motion.
struct AnalogValue {
  double x = 0.0;
  double y = 0.0;
  bool moving() const { return x != 0.0 || y != 0.0; }
};
AnalogValue analog_value(const Json& token, const recorder::KeybindSection& section, const MouseNormScales& scales);

// Whether key j of a binary section is on in a token (an element equal to 1; absent counts 0).
bool key_on(const Json& token, const std::string& section, std::size_t j);

// No key held and no analog motion in any section.
bool is_noop_token(const Json& token, const recorder::KeybindList& keybinds, const MouseNormScales& scales);

// The metric parts of the report (see above) from `pairs` in frame order. `thresholds` are only
// reported (the predictions were decoded with them). The timeline is the stretch of up to
// `timeline_frames` consecutive pairs of one dataset holding the most recorded activity (the
// earliest such stretch).
Json compute_evaluation_report(const std::vector<EvaluationPair>& pairs, const recorder::KeybindList& keybinds,
                               const BinaryThresholds& thresholds, const ReportOptions& options = {});

// The document as written to evaluation.json (two-space indentation, final newline).
std::string report_to_json(const Json& report);

// A self-contained HTML page of the report: inline styles and inline SVG charts (F1 per key, the
// timeline strip), no scripts, no external resources.
std::string report_to_html(const Json& report);

// A short plain-text table for the terminal.
std::string report_to_text(const Json& report);

}  // namespace ldv::models::v1
