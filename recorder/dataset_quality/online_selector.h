#pragma once
// The online quality selector: decides, frame by frame while recording, which frames are kept.
// It keeps every change of action with context before it (pre-roll, held back in a small
// buffer) and after it (post-roll), frames whose picture changed, sparse idle anchors, enough
// idle frames to reach the target idle share, and a held action at a bounded rate.
//
// Usage per frame: build a QualityCandidate (payload = whatever the caller needs to write the
// frame later), call select(), write result.kept in the order given, drop the payload of every
// candidate in result.released. At the end, drain_retained_candidates() gives back the frames
// still held for a pre-roll that never came; they are not written.
#include <any>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "recorder/dataset_quality/action_signature.h"
#include "recorder/dataset_quality/quality_config.h"
#include "recorder/dataset_quality/visual_fingerprint.h"
#include "recorder/keybinds.h"

namespace ldv::recorder::quality {

struct QualityCandidate {
  std::int64_t raw_frame_id = 0;
  double ts = 0.0;  // seconds since the start of capture, unrounded
  Json action = Json::object();
  bool ui_active = false;
  std::optional<VisualFingerprint> visual_fingerprint;
  std::any payload;  // owned by the caller (frame image, sample record, debug row, ...)
  std::vector<std::string> quality_tags;  // set by select(): "signature:...", "noop"/"active", reasons

  // Set by select() from the action.
  std::string signature;
  bool is_noop = true;
};

// A candidate is shared between the caller and the selector's pre-roll buffer: a kept candidate
// stays in the buffer (its id decides later pre-roll pulls) while the caller writes it.
using QualityCandidatePtr = std::shared_ptr<QualityCandidate>;

struct QualitySelectionResult {
  std::vector<QualityCandidatePtr> kept;       // to write now, increasing raw id
  std::vector<std::int64_t> dropped_raw_ids;   // dropped by this call (may still return as pre-roll)
  std::vector<QualityCandidatePtr> released;   // no longer held: the caller may free their payload
};

class OnlineQualitySelector {
 public:
  OnlineQualitySelector(KeybindList keybinds, DatasetQualityConfig config = {});

  QualitySelectionResult select(QualityCandidate candidate);
  QualitySelectionResult select(QualityCandidatePtr candidate);

  // Every candidate still in the pre-roll buffer, oldest first; the buffer is emptied.
  std::vector<QualityCandidatePtr> drain_retained_candidates();

  std::map<std::string, std::int64_t> keep_reason_counts() const { return keep_reason_counts_; }
  std::size_t retained_candidate_count() const { return pre_roll_.size(); }
  // The oldest raw id a later transition can still pull in as pre-roll (nothing when the buffer is
  // empty): every frame kept from now on has at least this id.
  std::optional<std::int64_t> oldest_retained_raw_id() const {
    if (pre_roll_.empty()) return std::nullopt;
    return pre_roll_.front()->raw_frame_id;
  }
  std::size_t recent_accepted_count() const { return accepted_order_.size(); }
  std::size_t recent_accepted_maxlen() const { return accepted_maxlen_; }

  std::int64_t raw_count() const { return raw_count_; }
  std::int64_t kept_count() const { return kept_count_; }
  std::int64_t dropped_count() const { return dropped_count_; }
  std::int64_t kept_noop_count() const { return kept_noop_count_; }

  const KeybindList& keybinds() const { return keybinds_; }
  const DatasetQualityConfig& config() const { return config_; }

 private:
  bool is_accepted(std::int64_t raw_id) const { return accepted_ids_.count(raw_id) > 0; }
  void accept(const QualityCandidatePtr& candidate);

  KeybindList keybinds_;
  DatasetQualityConfig config_;
  std::size_t pre_roll_capacity_;
  std::size_t accepted_maxlen_;

  std::deque<QualityCandidatePtr> pre_roll_;
  std::deque<std::int64_t> accepted_order_;
  std::unordered_multiset<std::int64_t> accepted_ids_;
  std::optional<std::string> previous_signature_;
  std::int64_t post_roll_remaining_ = 0;
  std::map<std::string, double> last_kept_ts_;
  std::map<std::string, std::optional<VisualFingerprint>> last_kept_fingerprint_;
  std::optional<double> last_idle_anchor_ts_;
  std::map<std::string, std::int64_t> observed_signatures_;
  std::map<std::string, std::int64_t> observed_atoms_;
  std::map<std::string, std::int64_t> keep_reason_counts_;

  std::int64_t raw_count_ = 0;
  std::int64_t kept_count_ = 0;
  std::int64_t dropped_count_ = 0;
  std::int64_t kept_noop_count_ = 0;
};

// The tags as a sample record stores them: distinct, sorted by code point.
std::vector<std::string> sorted_distinct_tags(const std::vector<std::string>& tags);

}  // namespace ldv::recorder::quality
