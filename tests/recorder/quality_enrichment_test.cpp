// The final pass over kept samples (weights, tags, sequences, timing), the journal variant and
// quality_index.json.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"
#include "recorder/dataset_quality/quality.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder::quality {
namespace {

using recorder::testing::error_message;
using recorder::testing::keyboard_key;
using recorder::testing::section;
using recorder::testing::TempDir;

KeybindList move_keybinds() { return {section("Move", {keyboard_key("W", 0x77), keyboard_key("A", 0x61)})}; }

Json sample_with(const char* move, const char* extra = "{}") {
  Json sample = parse_json(extra);
  sample["action"] = Json::object({{"Move", parse_json(move)}});
  return sample;
}

std::vector<Json> repeated(std::vector<Json> samples, const Json& sample, int count) {
  for (int i = 0; i < count; ++i) samples.push_back(sample);
  return samples;
}

std::vector<double> weights(const EnrichedSamples& enriched) {
  std::vector<double> out;
  for (const Json& s : enriched.samples) out.push_back(s["sample_weight"].get<double>());
  return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) { write_file_bytes(path, text); }

TEST(QualityEnrichment, RareAtomsWeighMoreAndTransitionsDouble) {
  const auto enriched = enrich_samples_with_quality(
      {sample_with("[1, 0]"), sample_with("[1, 0]"), sample_with("[0, 1]")}, move_keybinds());
  // Atom counts 2 and 1, median 1.5.
  EXPECT_EQ(weights(enriched), (std::vector<double>{1.732051, 0.866025, 2.44949}));
  EXPECT_EQ(enriched.stats.atom_counts, (CountMap{{"state:Move:0", 2}, {"state:Move:1", 1}}));
  EXPECT_EQ(enriched.stats.transition_samples, 2);
}

TEST(QualityEnrichment, IdleWeightAimsAtTheTargetIdleShare) {
  struct Case {
    int active;
    int idle;
    double target;
    double weight;
  };
  const Case cases[] = {
      {80, 5, 0.2, 1.0},     // desired idle mass 20 over 5 samples: 4, clamped to 1
      {80, 400, 0.2, 0.05},  // 20 / 400
      {80, 160, 0.2, 0.125},
      {10, 1900, 0.99, 0.1},  // the target is capped at 0.95: 190 / 1900
      {0, 10, 0.2, 0.05},     // nothing active: the lower clamp
      {10, 10, 0.0, 0.05},    // no idle share wanted: the lower clamp
  };
  for (const Case& c : cases) {
    DatasetQualityConfig config;
    config.target_noop_fraction = c.target;
    auto samples = repeated(repeated({}, sample_with("[1, 0]"), c.active), sample_with("[0, 0]"), c.idle);
    const auto enriched = enrich_samples_with_quality(samples, move_keybinds(), config);
    // The second idle sample is no transition and carries the plain idle weight.
    EXPECT_EQ(enriched.samples[static_cast<std::size_t>(c.active) + 1]["sample_weight"].get<double>(), c.weight)
        << c.active << " active, " << c.idle << " idle, target " << c.target;
    EXPECT_EQ(enriched.stats.noop_samples, c.idle);
  }
}

TEST(QualityEnrichment, WeightsAreClampedAtEachStage) {
  // Atom counts: a 1, b 5 (median 3); a's rarity sqrt(3) = 1.732, b's sqrt(0.6) = 0.775.
  const std::vector<Json> samples = repeated(repeated({}, sample_with("[0, 1]"), 4), sample_with("[1, 0]"), 1);
  const auto with_b_after = repeated(samples, sample_with("[0, 1]"), 1);
  DatasetQualityConfig config;
  EXPECT_EQ(weights(enrich_samples_with_quality(with_b_after, move_keybinds(), config)),
            (std::vector<double>{1.549193, 0.774597, 0.774597, 0.774597, 3.464102, 1.549193}));
  config.active_weight_min = 0.9;
  config.active_weight_max = 1.5;
  EXPECT_EQ(weights(enrich_samples_with_quality(with_b_after, move_keybinds(), config)),
            (std::vector<double>{1.8, 0.9, 0.9, 0.9, 3.0, 1.8}));
  config.max_sample_weight = 2.5;
  EXPECT_EQ(weights(enrich_samples_with_quality(with_b_after, move_keybinds(), config))[4], 2.5);
}

TEST(QualityEnrichment, IdleFramesWithVisibleCursorWeighOneAndAHalf) {
  auto samples = repeated({}, sample_with("[1, 0]"), 8);
  samples.push_back(sample_with("[0, 0]", R"({"ui_active": false})"));
  samples.push_back(sample_with("[0, 0]", R"({"ui_active": true})"));
  samples.push_back(sample_with("[1, 0]", R"({"ui_active": true})"));  // active: never UI-idle
  const auto enriched = enrich_samples_with_quality(samples, move_keybinds());
  // Idle weight: 0.2 * 9 / 0.8 / 2 = 1.125, clamped to 1.
  EXPECT_EQ(enriched.samples[9]["sample_weight"].get<double>(), 1.5);
  EXPECT_EQ(enriched.samples[9]["quality_tags"], parse_json(R"(["noop", "ui_idle"])"));
  EXPECT_EQ(enriched.samples[10]["quality_tags"], parse_json(R"(["active", "transition"])"));
  EXPECT_EQ(enriched.stats.ui_idle_samples, 1);
}

TEST(QualityEnrichment, SequenceIdsFollowChangesOfTheSourceSequence) {
  std::vector<Json> samples;
  for (const char* extra : {"{}", "{}", R"({"sequence_id": 5})", R"({"sequence_id": 5.0})", R"({"sequence_id": 7})",
                            R"({"sequence_id": null})", "{}", R"({"sequence_id": 7})"}) {
    samples.push_back(sample_with("[0, 0]", extra));
  }
  const auto enriched = enrich_samples_with_quality(samples, move_keybinds());
  std::vector<std::int64_t> ids;
  for (const Json& s : enriched.samples) ids.push_back(s["sequence_id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 2, 2, 2}));
}

TEST(QualityEnrichment, TimingAndFrameIdsOfEachSample) {
  const std::vector<Json> samples = {
      sample_with("[0, 0]", R"({"ts": 0.0})"),
      sample_with("[0, 0]", R"({"frame_id": 3, "ts": 0.1, "dt": 0.25})"),
      sample_with("[0, 0]", R"({"raw_frame_id": 12, "frame_id": 4, "ts": 0.05, "action_dt": "0.5"})"),
      sample_with("[0, 0]", R"({"raw_frame_id": null, "frame_id": "9", "ts": 0.4})"),
      sample_with("[0, 0]", R"({"ts": "late"})"),
  };
  const auto enriched = enrich_samples_with_quality(samples, move_keybinds());
  const auto& out = enriched.samples;
  std::vector<std::int64_t> raw_ids;
  std::vector<double> since, action_dt;
  for (const Json& s : out) {
    raw_ids.push_back(s["raw_frame_id"].get<std::int64_t>());
    since.push_back(s["time_since_prev_kept"].get<double>());
    action_dt.push_back(s["action_dt"].get<double>());
  }
  EXPECT_EQ(raw_ids, (std::vector<std::int64_t>{0, 3, 12, 9, 4}));
  // A sample older than its predecessor gets 0; an unreadable ts counts as 0.0.
  EXPECT_EQ(since, (std::vector<double>{0.0, 0.1, 0.0, 0.35, 0.0}));
  // dt, else action_dt, else the unrounded time since the previous sample.
  EXPECT_EQ(action_dt, (std::vector<double>{0.0, 0.25, 0.5, 0.4 - 0.05, 0.0}));
}

TEST(QualityEnrichment, PendingRecordGainsQualityMembersAtTheEnd) {
  const Json pending = parse_json(R"({"frame_id": 0, "raw_frame_id": 3, "ts": 0.5, "dt": 0.1,
      "action": {"Move": [1, 0]}, "ui_active": false, "image": "frames/frame-000000.png",
      "quality_tags": ["signature:state:Move:0", "active"], "time_since_prev_kept": 0.0, "action_dt": 0.1})");
  const auto enriched = enrich_samples_with_quality({pending}, move_keybinds());
  EXPECT_EQ(to_pretty_json(enriched.samples[0]),
            R"({
  "frame_id": 0,
  "raw_frame_id": 3,
  "ts": 0.5,
  "dt": 0.1,
  "action": {
    "Move": [
      1,
      0
    ]
  },
  "ui_active": false,
  "image": "frames/frame-000000.png",
  "quality_tags": [
    "active",
    "signature:state:Move:0",
    "transition"
  ],
  "time_since_prev_kept": 0.0,
  "action_dt": 0.1,
  "sequence_id": 0,
  "quality_signature": "state:Move:0",
  "sample_weight": 2.0
}
)");
}

TEST(QualityEnrichment, InvalidValuesAreRejected) {
  struct Case {
    const char* sample;
    const char* message;
  };
  const Case cases[] = {
      {R"({"action": {"Move": [1, "x"]}})", "Invalid state value 'x' in section 'Move': expected an integer."},
      {R"({"dt": "fast"})", "Invalid dt value 'fast': expected a number."},
      {R"({"dt": null})", "Invalid dt value None: expected a number."},
      {R"({"action_dt": [1]})", "Invalid action_dt value [1]: expected a number."},
      {R"({"raw_frame_id": "first"})", "Invalid frame id 'first': expected an integer."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { enrich_samples_with_quality({parse_json(c.sample)}, move_keybinds()); }), c.message)
        << c.sample;
  }
  EXPECT_THROW(enrich_samples_with_quality({parse_json("[1]")}, move_keybinds()), ValueError);
}

TEST(QualityIndex, FileBytes) {
  TempDir dir;
  EnrichmentCounts counts;
  counts.raw_samples = 10;
  counts.keep_reason_counts = CountMap{{"transition", 2}, {"noop", 2}, {"active", 1}};
  const auto enriched = enrich_samples_with_quality(
      {sample_with("[0, 0]", R"({"ui_active": true})"), sample_with("[1, 0]"), sample_with("[1, 1]")},
      move_keybinds(), {}, counts);
  write_quality_index(dir.path(), enriched.stats);
  EXPECT_EQ(read_file_bytes(dir.path() / "quality_index.json"), R"({
  "raw_samples": 10,
  "kept_samples": 3,
  "dropped_samples": 7,
  "noop_samples": 1,
  "ui_idle_samples": 1,
  "transition_samples": 3,
  "atom_counts": {
    "state:Move:0": 2,
    "state:Move:1": 1
  },
  "signature_counts": {
    "__noop__": 1,
    "state:Move:0": 1,
    "state:Move:0|state:Move:1": 1
  },
  "keep_reason_counts": {
    "active": 1,
    "noop": 2,
    "transition": 2
  },
  "noop_fraction": 0.3333333333333333,
  "config": {
    "policy_fps": 10.0,
    "target_noop_fraction": 0.2,
    "idle_anchor_interval_s": 1.0,
    "active_max_fps": 10.0,
    "pre_roll_frames": 16,
    "post_roll_frames": 8,
    "visual_change_threshold": 0.08,
    "max_sample_weight": 8.0,
    "motion_direction_sectors": 16,
    "motion_magnitude_bucket_size": 10,
    "active_weight_min": 0.25,
    "active_weight_max": 6.0,
    "noop_weight_min": 0.05,
    "noop_weight_max": 1.0
  }
}
)");
}

TEST(QualityIndex, MapsAreInCodePointOrderWithTextAsItself) {
  TempDir dir;
  DatasetQualityStats stats = empty_quality_stats();
  stats.atom_counts = {{"ä", 1}, {"z", 2}, {"Z", 3}};
  write_quality_index(dir.path(), stats);
  const std::string text = read_file_bytes(dir.path() / "quality_index.json");
  EXPECT_NE(text.find("\"atom_counts\": {\n    \"Z\": 3,\n    \"z\": 2,\n    \"ä\": 1\n  },"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"noop_fraction\": 0.0,"), std::string::npos);
}

TEST(QualityJournal, StreamingOutputEqualsThePrettyArray) {
  TempDir dir;
  const std::vector<Json> samples = {
      sample_with("[0, 0]", R"({"frame_id": 0, "ts": 0.0, "dt": 0.0, "ui_active": true})"),
      sample_with("[1, 0]", R"({"frame_id": 1, "ts": 0.1, "dt": 0.1, "label": "Zürich"})"),
      sample_with("[1, 0]", R"({"frame_id": 2, "ts": 0.2, "dt": 0.1, "cursor": null})"),
  };
  std::string journal;
  for (const Json& s : samples) journal += to_compact_json(s) + "\n" + (s["frame_id"] == 1 ? "  \n\n" : "");
  write_text(dir.path() / "metadata_pending.jsonl", journal);

  EnrichmentCounts counts;
  counts.raw_samples = 7;
  counts.dropped_samples = 2;
  counts.keep_reason_counts = CountMap{{"noop", 1}};
  const auto stats = enrich_metadata_jsonl_to_file(dir.path() / "metadata_pending.jsonl",
                                                   dir.path() / "metadata.json", move_keybinds(), {}, counts);
  const auto expected = enrich_samples_with_quality(samples, move_keybinds(), {}, counts);
  EXPECT_EQ(read_file_bytes(dir.path() / "metadata.json"), to_pretty_json(Json(expected.samples)));
  EXPECT_EQ(stats, expected.stats);
  EXPECT_EQ(stats.dropped_samples, 2);
  EXPECT_EQ(stats.raw_samples, 7);
}

TEST(QualityJournal, MissingOrEmptyJournalGivesAnEmptyArray) {
  TempDir dir;
  EnrichmentCounts counts;
  counts.raw_samples = 5;
  const auto missing = enrich_metadata_jsonl_to_file(dir.path() / "metadata_pending.jsonl",
                                                     dir.path() / "metadata.json", move_keybinds(), {}, counts);
  EXPECT_EQ(read_file_bytes(dir.path() / "metadata.json"), "[]\n");
  EXPECT_EQ(missing.kept_samples, 0);
  EXPECT_EQ(missing.raw_samples, 5);
  EXPECT_EQ(missing.dropped_samples, 5);
  EXPECT_EQ(missing.noop_fraction, 0.0);

  write_text(dir.path() / "blank.jsonl", "\n   \n");
  const auto blank =
      enrich_metadata_jsonl_to_file(dir.path() / "blank.jsonl", dir.path() / "out.json", move_keybinds());
  EXPECT_EQ(read_file_bytes(dir.path() / "out.json"), "[]\n");
  EXPECT_EQ(blank, empty_quality_stats());
}

TEST(QualityJournal, LineThatIsNotAnObjectIsRejected) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 2]", "list"}, {"3", "int"}, {"2.5", "float"}, {"\"x\"", "str"}, {"null", "NoneType"}, {"true", "bool"}};
  for (const auto& [line, kind] : cases) {
    write_text(dir.path() / "j.jsonl", std::string("{\"ts\": 0.0}\n") + line + "\n");
    EXPECT_EQ(error_message([&] {
                enrich_metadata_jsonl_to_file(dir.path() / "j.jsonl", dir.path() / "o.json", move_keybinds());
              }),
              std::string("Expected each JSONL line to be an object, got ") + kind + ".");
  }
}

TEST(QualityJournal, InvalidValueLeavesOutputPartlyWritten) {
  TempDir dir;
  write_text(dir.path() / "j.jsonl", "{\"ts\": 0.0, \"dt\": 0.0}\n{\"ts\": 0.1, \"dt\": \"soon\"}\n");
  EXPECT_THROW(enrich_metadata_jsonl_to_file(dir.path() / "j.jsonl", dir.path() / "o.json", move_keybinds()),
               ValueError);
  EXPECT_EQ(read_file_bytes(dir.path() / "o.json").rfind("[\n  {\n    \"ts\": 0.0,", 0), 0u);
}

}  // namespace
}  // namespace ldv::recorder::quality
