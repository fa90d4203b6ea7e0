// The online quality selector: which frames of a stream are kept, with which tags, and which are
// released to the caller.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "recorder/dataset_quality/quality.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder::quality {
namespace {

using recorder::testing::keyboard_key;
using recorder::testing::section;

using Ids = std::vector<std::int64_t>;
using Tags = std::set<std::string>;

KeybindList move_keybinds() { return {section("Move", {keyboard_key("W", 0x77), keyboard_key("A", 0x61)})}; }

const Json IDLE = parse_json(R"({"Move": [0, 0]})");
const Json FORWARD = parse_json(R"({"Move": [1, 0]})");

QualityCandidate candidate(std::int64_t id, double ts, const Json& action, bool ui_active = false,
                           std::optional<VisualFingerprint> fingerprint = std::nullopt) {
  QualityCandidate c;
  c.raw_frame_id = id;
  c.ts = ts;
  c.action = action;
  c.ui_active = ui_active;
  c.visual_fingerprint = std::move(fingerprint);
  c.payload = id;
  return c;
}

// Feeds a stream and remembers everything the selector handed back.
struct SelectionRun {
  explicit SelectionRun(DatasetQualityConfig config = {}) : selector(move_keybinds(), config) {}

  QualitySelectionResult feed(QualityCandidate c) {
    QualitySelectionResult result = selector.select(std::move(c));
    for (const auto& k : result.kept) {
      kept_ids.push_back(k->raw_frame_id);
      tags[k->raw_frame_id] = Tags(k->quality_tags.begin(), k->quality_tags.end());
    }
    for (const auto& r : result.released) released_ids.push_back(r->raw_frame_id);
    dropped_ids.insert(dropped_ids.end(), result.dropped_raw_ids.begin(), result.dropped_raw_ids.end());
    return result;
  }

  OnlineQualitySelector selector;
  Ids kept_ids;
  Ids released_ids;
  Ids dropped_ids;
  std::map<std::int64_t, Tags> tags;
};

Ids range(std::int64_t first, std::int64_t last) {
  Ids ids;
  for (std::int64_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

Ids concat(std::initializer_list<Ids> parts) {
  Ids all;
  for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(QualitySelector, IdleStreamKeepsFirstFramePostRollAndAnchors) {
  SelectionRun run;
  for (int k = 0; k < 100; ++k) run.feed(candidate(k, k / 10.0, IDLE));

  EXPECT_EQ(run.kept_ids, concat({range(0, 7), {10, 20, 30, 40, 50, 60, 70, 80, 90}}));
  EXPECT_EQ(run.tags[0], (Tags{"signature:__noop__", "noop", "transition", "first_frame", "idle_anchor",
                               "noop_ratio_target", "post_roll"}));
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(run.tags[k], (Tags{"signature:__noop__", "noop", "post_roll"})) << k;
  EXPECT_EQ(run.tags[10], (Tags{"signature:__noop__", "noop", "idle_anchor"}));

  const auto& s = run.selector;
  EXPECT_EQ(s.raw_count(), 100);
  EXPECT_EQ(s.kept_count(), 17);
  EXPECT_EQ(s.kept_noop_count(), 17);
  EXPECT_EQ(s.dropped_count(), 83);
  // Frame 0 carries "transition" twice (the change itself and the keep reason), so it counts twice.
  EXPECT_EQ(s.keep_reason_counts(),
            (std::map<std::string, std::int64_t>{{"first_frame", 1}, {"idle_anchor", 10}, {"noop", 17},
                                                 {"noop_ratio_target", 1}, {"post_roll", 8}, {"transition", 2}}));
}

TEST(QualitySelector, ReleasesDroppedFramesAsTheyLeaveThePreRollBuffer) {
  SelectionRun run;
  for (int k = 0; k < 100; ++k) run.feed(candidate(k, k / 10.0, IDLE));

  // The buffer keeps the last 16 frames; everything older that was not kept has been released.
  EXPECT_EQ(run.selector.retained_candidate_count(), 16u);
  Ids expected_released;
  for (std::int64_t k = 0; k < 84; ++k) {
    if (std::find(run.kept_ids.begin(), run.kept_ids.end(), k) == run.kept_ids.end()) expected_released.push_back(k);
  }
  EXPECT_EQ(run.released_ids, expected_released);
  EXPECT_EQ(run.selector.recent_accepted_count(), 17u);
  EXPECT_EQ(run.selector.recent_accepted_maxlen(), 32u);

  Ids drained;
  for (const auto& c : run.selector.drain_retained_candidates()) drained.push_back(c->raw_frame_id);
  EXPECT_EQ(drained, range(84, 99));
  EXPECT_EQ(run.selector.retained_candidate_count(), 0u);
}

TEST(QualitySelector, ChangeOfActionPullsInPreRollAndKeepsPostRoll) {
  DatasetQualityConfig config;
  config.active_max_fps = 1.0;  // so that only pre-roll, post-roll and rare-signature rules keep frames
  SelectionRun run(config);
  for (int k = 0; k < 50; ++k) run.feed(candidate(k, k / 10.0, IDLE));
  const auto at_change = run.feed(candidate(50, 5.0, FORWARD));
  for (int k = 51; k < 60; ++k) run.feed(candidate(k, k / 10.0, FORWARD));

  // Frames 34..49 were buffered; 40 was already kept as an idle anchor.
  Ids expected_at_change = concat({range(34, 39), range(41, 50)});
  Ids got;
  for (const auto& c : at_change.kept) got.push_back(c->raw_frame_id);
  EXPECT_EQ(got, expected_at_change);
  EXPECT_TRUE(at_change.dropped_raw_ids.empty());
  for (std::int64_t k : concat({range(34, 39), range(41, 49)})) {
    EXPECT_EQ(run.tags[k], (Tags{"signature:__noop__", "noop", "pre_roll"})) << k;
  }
  EXPECT_EQ(run.tags[40], (Tags{"signature:__noop__", "noop", "idle_anchor"}));
  EXPECT_EQ(run.tags[50], (Tags{"signature:state:Move:0", "active", "transition", "low_observed_signature",
                                "active_rate", "post_roll"}));
  EXPECT_EQ(run.tags[51], (Tags{"signature:state:Move:0", "active", "post_roll", "low_observed_signature"}));
  EXPECT_EQ(run.tags[53], (Tags{"signature:state:Move:0", "active", "post_roll"}));
  EXPECT_EQ(run.tags[57], (Tags{"signature:state:Move:0", "active", "post_roll"}));
  EXPECT_EQ(run.tags.count(58), 0u);
  EXPECT_EQ(run.tags.count(59), 0u);
  EXPECT_EQ(Ids(run.dropped_ids.end() - 2, run.dropped_ids.end()), (Ids{58, 59}));
}

TEST(QualitySelector, PreRollFramesAreNotKeptTwice) {
  DatasetQualityConfig config;
  config.pre_roll_frames = 4;
  config.post_roll_frames = 0;
  config.active_max_fps = 0.0;  // no limit: every active frame is kept
  SelectionRun run(config);
  run.feed(candidate(0, 0.0, FORWARD));
  run.feed(candidate(1, 0.1, IDLE));     // a transition: kept
  run.feed(candidate(2, 0.2, IDLE));     // dropped
  run.feed(candidate(3, 0.3, FORWARD));  // pulls in 2 only
  EXPECT_EQ(run.kept_ids, (Ids{0, 1, 2, 3}));
  EXPECT_EQ(run.tags[2], (Tags{"signature:__noop__", "noop", "pre_roll"}));
  // The dropped count is not revised when a dropped frame comes back as pre-roll.
  EXPECT_EQ(run.selector.dropped_count(), 1);
  EXPECT_EQ(run.selector.kept_count(), 4);
}

TEST(QualitySelector, WithoutPreRollEveryDroppedFrameIsReleasedAtOnce) {
  DatasetQualityConfig config;
  config.pre_roll_frames = 0;
  SelectionRun run(config);
  for (int k = 0; k < 30; ++k) {
    const auto result = run.feed(candidate(k, k / 10.0, IDLE));
    Ids released;
    for (const auto& r : result.released) released.push_back(r->raw_frame_id);
    EXPECT_EQ(released, result.dropped_raw_ids) << k;
    EXPECT_EQ(run.selector.retained_candidate_count(), 0u);
  }
  const auto change = run.feed(candidate(30, 3.0, FORWARD));
  ASSERT_EQ(change.kept.size(), 1u);
  EXPECT_EQ(change.kept[0]->raw_frame_id, 30);
  EXPECT_EQ(run.selector.recent_accepted_maxlen(), 32u);
}

TEST(QualitySelector, AcceptedWindowGrowsWithLongRolls) {
  DatasetQualityConfig config;
  config.pre_roll_frames = 30;
  config.post_roll_frames = 10;
  EXPECT_EQ(OnlineQualitySelector(move_keybinds(), config).recent_accepted_maxlen(), 48u);
}

TEST(QualitySelector, HeldActionIsRateLimitedAfterItsFirstObservations) {
  DatasetQualityConfig config;
  config.pre_roll_frames = 0;
  config.post_roll_frames = 0;
  config.active_max_fps = 4.0;  // one kept frame per 0.25 s; frames come every 1/16 s
  SelectionRun run(config);
  for (int k = 0; k < 20; ++k) run.feed(candidate(k, k / 16.0, FORWARD));
  // 0..2 are rare (seen at most 3 times); then the rate rule keeps 6, 10, 14, 18.
  EXPECT_EQ(run.kept_ids, (Ids{0, 1, 2, 6, 10, 14, 18}));
  EXPECT_EQ(run.tags[1], (Tags{"signature:state:Move:0", "active", "low_observed_signature"}));
  EXPECT_EQ(run.tags[6], (Tags{"signature:state:Move:0", "active", "active_rate"}));
}

TEST(QualitySelector, VisualChangeKeepsFramesOfAHeldAction) {
  DatasetQualityConfig config;
  config.pre_roll_frames = 0;
  config.post_roll_frames = 0;
  config.active_max_fps = 0.5;
  config.visual_change_threshold = 0.25;
  const auto flat = [](double v) { return VisualFingerprint(256, v); };
  SelectionRun run(config);
  for (int k = 0; k < 3; ++k) run.feed(candidate(k, k * 0.1, FORWARD, false, flat(0.5)));  // rare: kept
  run.feed(candidate(3, 0.3, FORWARD, false, flat(0.5)));    // same picture: dropped
  run.feed(candidate(4, 0.4, FORWARD, false, flat(0.75)));   // distance 0.25: kept
  run.feed(candidate(5, 0.5, FORWARD, false, flat(0.74)));   // compared with frame 4 now: dropped
  run.feed(candidate(6, 0.6, FORWARD, false, std::nullopt)); // no fingerprint: no change
  run.feed(candidate(7, 0.7, IDLE, false, flat(0.0)));       // idle has its own last fingerprint
  EXPECT_EQ(run.kept_ids, (Ids{0, 1, 2, 4, 7}));
  EXPECT_EQ(run.tags[4], (Tags{"signature:state:Move:0", "active", "visual_change"}));
  EXPECT_EQ(run.tags[7].count("visual_change"), 0u);
}

TEST(QualitySelector, IdleFramesWithVisibleCursorAreAllKept) {
  SelectionRun run;
  for (int k = 0; k < 20; ++k) run.feed(candidate(k, k / 10.0, IDLE, true));
  EXPECT_EQ(run.kept_ids, range(0, 19));
  EXPECT_EQ(run.tags[15], (Tags{"signature:__noop__", "noop", "ui_idle"}));
}

TEST(QualitySelector, IdleShareTargetKeepsIdleFramesAfterActivity) {
  DatasetQualityConfig config;
  config.pre_roll_frames = 0;
  config.post_roll_frames = 0;
  config.active_max_fps = 0.0;
  SelectionRun run(config);
  for (int k = 0; k < 10; ++k) run.feed(candidate(k, k * 0.01, FORWARD));
  for (int k = 10; k < 14; ++k) run.feed(candidate(k, k * 0.01, IDLE));
  // Idle share after frame 10: 1/11, after 11: 2/12, after 12: 3/13 >= 0.2.
  EXPECT_EQ(run.kept_ids, range(0, 12));
  EXPECT_EQ(run.tags[11], (Tags{"signature:__noop__", "noop", "noop_ratio_target"}));
  EXPECT_EQ(run.selector.kept_noop_count(), 3);
}

TEST(QualitySelector, SelectReplacesCallerTagsAndRecordsSignature) {
  SelectionRun run;
  QualityCandidate c = candidate(0, 0.0, FORWARD);
  c.quality_tags = {"stale"};
  const auto result = run.feed(std::move(c));
  ASSERT_EQ(result.kept.size(), 1u);
  EXPECT_EQ(result.kept[0]->signature, "state:Move:0");
  EXPECT_FALSE(result.kept[0]->is_noop);
  EXPECT_EQ(result.kept[0]->quality_tags.front(), "signature:state:Move:0");
  EXPECT_EQ(run.tags[0].count("stale"), 0u);
  EXPECT_EQ(std::any_cast<std::int64_t>(result.kept[0]->payload), 0);
  EXPECT_EQ(sorted_distinct_tags(result.kept[0]->quality_tags),
            (std::vector<std::string>{"active", "active_rate", "first_frame", "low_observed_signature", "post_roll",
                                      "signature:state:Move:0", "transition"}));
}

}  // namespace
}  // namespace ldv::recorder::quality
