#pragma once
// Decoding the network's outputs for one frame into the action token the executor plays, and
// into the raw scores written to the per-frame log.
#include "common/json.h"
#include "models/v1/inference/mouse_scales.h"
#include "models/v1/inference/thresholds.h"
#include "models/v1/model/action_heads.h"
#include "recorder/keybinds.h"

namespace ldv::models::v1 {

// The action token of one frame, one member per section in keybind order:
//   binary  [0|1, ...]          a key is on when its logit reaches the logit of its threshold
//   mouse   {"dx", "dy"}         pixels; {0, 0} when the move probability is below `threshold`
//   stick   {"stick_x", "stick_y"}  in [-1, 1], 6 decimals; 0.0 each when not moving
// `outputs` are one frame's (a leading axis of 1, as forward_last_step gives, is dropped). Key j
// of a binary section uses thresholds[section][j] when present, else `threshold`; the move
// decision of mouse and stick sections always uses `threshold`.
// ValueError: "Model output is missing section {name}.", "Mouse section {name} must output
// normalized delta regression.", "Stick section {name} must output stick delta regression.",
// "Unsupported analog section layout for {name}.".
Json outputs_to_action_token(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds,
                             double threshold = DEFAULT_BINARY_THRESHOLD, const BinaryThresholds& thresholds = {},
                             const MouseNormScales& scales = {});

// The same with thresholds as a document ({section: [threshold, ...]}, e.g. from a caller's
// override): a value that is not a finite number uses `threshold`; scales per axis.
Json outputs_to_action_token(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds, double threshold,
                             const Json& thresholds, double mouse_norm_abs_max_x, double mouse_norm_abs_max_y);

// The scores behind a prediction, one member per section in keybind order: binary sections a list
// of {"name", "logit", "prob"}; mouse sections {"delta": {"nx", "ny", "dx", "dy"}} and stick
// sections {"delta": {"stick_x", "stick_y"}}, each with {"move": {"logit", "prob"}} when the model
// has a move output. Reals are rounded to 6 decimals. Errors as above; a section without logits
// that is neither mouse nor stick: "Unsupported output layout for section {name}.".
Json outputs_to_prediction_scores(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds,
                                  const MouseNormScales& scales = {});
Json outputs_to_prediction_scores(const PolicyOutputs& outputs, const recorder::KeybindList& keybinds,
                                  double mouse_norm_abs_max_x, double mouse_norm_abs_max_y);

}  // namespace ldv::models::v1
