#include "recorder/dataset_quality/online_selector.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::recorder::quality {
namespace {

constexpr const char* SIGNATURE_TAG_PREFIX = "signature:";
// Rare signatures are kept regardless of the rate limit while they have been seen this often.
constexpr std::int64_t LOW_OBSERVED_SIGNATURE_MAX = 3;
// The accepted window is never smaller than this, so that it covers a whole pre-roll plus
// post-roll burst with room to spare.
constexpr std::size_t MIN_ACCEPTED_WINDOW = 32;
constexpr std::size_t ACCEPTED_WINDOW_SLACK = 8;

bool has_tag(const QualityCandidate& candidate, const std::string& tag) {
  return std::find(candidate.quality_tags.begin(), candidate.quality_tags.end(), tag) != candidate.quality_tags.end();
}

std::size_t non_negative(std::int64_t value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

}  // namespace

std::vector<std::string> sorted_distinct_tags(const std::vector<std::string>& tags) {
  std::set<std::string> distinct(tags.begin(), tags.end());
  return {distinct.begin(), distinct.end()};
}

OnlineQualitySelector::OnlineQualitySelector(KeybindList keybinds, DatasetQualityConfig config)
    : keybinds_(std::move(keybinds)),
      config_(config),
      pre_roll_capacity_(non_negative(config.pre_roll_frames)),
      accepted_maxlen_(std::max(MIN_ACCEPTED_WINDOW, non_negative(config.pre_roll_frames) +
                                                         non_negative(config.post_roll_frames) +
                                                         ACCEPTED_WINDOW_SLACK)) {}

QualitySelectionResult OnlineQualitySelector::select(QualityCandidate candidate) {
  return select(std::make_shared<QualityCandidate>(std::move(candidate)));
}

QualitySelectionResult OnlineQualitySelector::select(QualityCandidatePtr candidate_ptr) {
  if (!candidate_ptr) throw ValueError("A quality candidate is required.");
  QualityCandidate& candidate = *candidate_ptr;
  ++raw_count_;

  const ActionQualityInfo info = analyze_action(candidate.action, keybinds_, config_);
  candidate.signature = info.signature;
  candidate.is_noop = info.is_noop;
  candidate.quality_tags = {SIGNATURE_TAG_PREFIX + info.signature, info.is_noop ? "noop" : "active"};

  const bool transition = !previous_signature_ || *previous_signature_ != info.signature;
  if (transition) candidate.quality_tags.emplace_back("transition");

  const std::int64_t observed = ++observed_signatures_[info.signature];
  for (const std::string& atom : info.atoms) ++observed_atoms_[atom];

  bool visually_changed = false;
  if (auto it = last_kept_fingerprint_.find(info.signature);
      it != last_kept_fingerprint_.end() && it->second && candidate.visual_fingerprint) {
    visually_changed = visual_distance(it->second, candidate.visual_fingerprint) >= config_.visual_change_threshold;
  }

  std::vector<std::string> reasons;
  if (kept_count_ == 0) reasons.emplace_back("first_frame");
  if (transition) reasons.emplace_back("transition");
  if (post_roll_remaining_ > 0) reasons.emplace_back("post_roll");
  if (visually_changed) reasons.emplace_back("visual_change");
  if (info.is_noop) {
    if (candidate.ui_active) reasons.emplace_back("ui_idle");
    if (!last_idle_anchor_ts_ || candidate.ts - *last_idle_anchor_ts_ >= config_.idle_anchor_interval_s) {
      reasons.emplace_back("idle_anchor");
    }
    const double kept_noop_share =
        kept_count_ > 0 ? static_cast<double>(kept_noop_count_) / static_cast<double>(kept_count_) : 0.0;
    if (kept_noop_share < config_.target_noop_fraction) reasons.emplace_back("noop_ratio_target");
  } else {
    if (observed <= LOW_OBSERVED_SIGNATURE_MAX) reasons.emplace_back("low_observed_signature");
    auto last = last_kept_ts_.find(info.signature);
    if (config_.active_max_fps <= 0.0 || last == last_kept_ts_.end() ||
        candidate.ts - last->second >= 1.0 / config_.active_max_fps) {
      reasons.emplace_back("active_rate");
    }
  }

  std::vector<QualityCandidatePtr> taken;
  std::vector<std::int64_t> dropped;
  if (transition) {
    // Context before a change of action: everything still buffered that was not kept already.
    for (const QualityCandidatePtr& buffered : pre_roll_) {
      if (is_accepted(buffered->raw_frame_id)) continue;
      buffered->quality_tags.emplace_back("pre_roll");
      taken.push_back(buffered);
    }
    post_roll_remaining_ = std::max(post_roll_remaining_, config_.post_roll_frames);
  }

  bool candidate_taken = false;
  if (!reasons.empty()) {
    candidate.quality_tags.insert(candidate.quality_tags.end(), reasons.begin(), reasons.end());
    taken.push_back(candidate_ptr);
    candidate_taken = true;
  } else {
    dropped.push_back(candidate.raw_frame_id);
  }

  if (post_roll_remaining_ > 0 && !has_tag(candidate, "post_roll")) {
    candidate.quality_tags.emplace_back("post_roll");
    if (!candidate_taken) taken.push_back(candidate_ptr);
  }

  previous_signature_ = info.signature;

  QualitySelectionResult result;
  std::stable_sort(taken.begin(), taken.end(), [](const QualityCandidatePtr& a, const QualityCandidatePtr& b) {
    return a->raw_frame_id < b->raw_frame_id;
  });
  for (const QualityCandidatePtr& kept : taken) {
    if (is_accepted(kept->raw_frame_id)) continue;
    accept(kept);
    result.kept.push_back(kept);
  }

  if (!result.kept.empty()) {
    std::erase_if(dropped, [this](std::int64_t id) { return is_accepted(id); });
  }

  // Every candidate passes through the buffer, kept or not: only the buffer decides what a later
  // transition can still pull in as pre-roll.
  pre_roll_.push_back(candidate_ptr);
  while (pre_roll_.size() > pre_roll_capacity_) {
    QualityCandidatePtr oldest = std::move(pre_roll_.front());
    pre_roll_.pop_front();
    if (!is_accepted(oldest->raw_frame_id)) result.released.push_back(std::move(oldest));
  }

  dropped_count_ += static_cast<std::int64_t>(dropped.size());
  result.dropped_raw_ids = std::move(dropped);
  return result;
}

void OnlineQualitySelector::accept(const QualityCandidatePtr& candidate_ptr) {
  const QualityCandidate& candidate = *candidate_ptr;
  accepted_order_.push_back(candidate.raw_frame_id);
  accepted_ids_.insert(candidate.raw_frame_id);
  while (accepted_order_.size() > accepted_maxlen_) {
    accepted_ids_.erase(accepted_ids_.find(accepted_order_.front()));
    accepted_order_.pop_front();
  }

  ++kept_count_;
  if (candidate.is_noop) {
    ++kept_noop_count_;
    if (has_tag(candidate, "idle_anchor")) last_idle_anchor_ts_ = candidate.ts;
  }
  last_kept_ts_[candidate.signature] = candidate.ts;
  last_kept_fingerprint_[candidate.signature] = candidate.visual_fingerprint;
  if (has_tag(candidate, "post_roll")) post_roll_remaining_ = std::max<std::int64_t>(0, post_roll_remaining_ - 1);
  for (const std::string& tag : candidate.quality_tags) {
    if (!starts_with(tag, SIGNATURE_TAG_PREFIX)) ++keep_reason_counts_[tag];
  }
}

std::vector<QualityCandidatePtr> OnlineQualitySelector::drain_retained_candidates() {
  std::vector<QualityCandidatePtr> retained(pre_roll_.begin(), pre_roll_.end());
  pre_roll_.clear();
  return retained;
}

}  // namespace ldv::recorder::quality
