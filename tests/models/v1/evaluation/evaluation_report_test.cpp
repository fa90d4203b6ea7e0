// The report's numbers from hand-written token pairs whose every count is known.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/v1/evaluation/evaluation_report.h"
#include "recorder/keybinds_io.h"

namespace ldv::models::v1 {
namespace {

// move: W, A (keyboard); fire: left button; aim: mouse motion; pad: left stick.
recorder::KeybindList keybinds() {
  return recorder::deserialize_keybinds(Json::parse(R"([
    {"section_name": "move", "keys": [
      {"name": "W", "type": "keyboard", "code": {"vk": 87}},
      {"name": "A", "type": "keyboard", "code": {"vk": 65}}]},
    {"section_name": "fire", "keys": [{"name": "shoot", "type": "mouse", "button": "left"}]},
    {"section_name": "aim", "keys": [{"name": "look", "type": "mouse_delta"}]},
    {"section_name": "pad", "keys": [{"name": "stick", "type": "stick_delta", "stick": "left"}]}
  ])"));
}

Json idle_recorded() {
  return {{"move", {0, 0}}, {"fire", Json::array({0})}, {"aim", {{"dx_raw", 0}, {"dy_raw", 0}, {"nx", 0.0}, {"ny", 0.0}}},
          {"pad", {{"stick_x", 0.0}, {"stick_y", 0.0}}}};
}
Json idle_predicted() {
  return {{"move", {0, 0}}, {"fire", Json::array({0})}, {"aim", {{"dx", 0}, {"dy", 0}}}, {"pad", {{"stick_x", 0.0}, {"stick_y", 0.0}}}};
}

EvaluationPair pair_of(Json recorded, Json predicted, std::int64_t frame = 0, const std::string& dataset = "d1") {
  return {dataset, frame, std::move(recorded), std::move(predicted)};
}

// Pairs that differ from idle only in key W.
std::vector<EvaluationPair> w_pairs(const std::vector<std::pair<int, int>>& bits) {
  std::vector<EvaluationPair> pairs;
  for (const auto& [recorded, predicted] : bits) {
    Json r = idle_recorded(), p = idle_predicted();
    r["move"][0] = recorded;
    p["move"][0] = predicted;
    pairs.push_back(pair_of(r, p, static_cast<std::int64_t>(pairs.size())));
  }
  return pairs;
}

void expect_rate(const Json& value, std::optional<double> expected, const std::string& what) {
  if (!expected) {
    EXPECT_TRUE(value.is_null()) << what << " = " << value.dump();
  } else {
    ASSERT_TRUE(value.is_number()) << what << " = " << value.dump();
    EXPECT_NEAR(value.get<double>(), *expected, 1e-12) << what;
  }
}

struct KeyCase {
  const char* name;
  std::vector<std::pair<int, int>> bits;  // (recorded, predicted) of W per frame
  int tp, fp, fn, tn;
  std::optional<double> precision, recall, f1;
};

TEST(EvaluationReportTest, PerKeyCountsAndRates) {
  const std::vector<KeyCase> cases = {
      {"perfect", {{1, 1}, {0, 0}, {1, 1}}, 2, 0, 0, 1, 1.0, 1.0, 1.0},
      {"all missed", {{1, 0}, {1, 0}, {0, 0}}, 0, 0, 2, 1, std::nullopt, 0.0, 0.0},
      {"false positives", {{0, 1}, {0, 1}, {1, 1}, {0, 0}}, 1, 2, 0, 1, 1.0 / 3.0, 1.0, 0.5},
      {"mixed", {{1, 1}, {1, 0}, {0, 1}, {0, 0}, {1, 1}}, 2, 1, 1, 1, 2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0},
      {"never pressed", {{0, 0}, {0, 0}}, 0, 0, 0, 2, std::nullopt, std::nullopt, std::nullopt},
  };
  const BinaryThresholds thresholds = {{"move", {0.3, 0.7}}, {"fire", {0.5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json report = compute_evaluation_report(w_pairs(c.bits), keybinds(), thresholds);
    ASSERT_EQ(report["keys"].size(), 3u);  // W, A, shoot: analog sections have no key rows
    const Json& w = report["keys"][0];
    EXPECT_EQ(w["section"], "move");
    EXPECT_EQ(w["key"], "W");
    EXPECT_EQ(w["type"], "keyboard");
    EXPECT_DOUBLE_EQ(w["threshold"].get<double>(), 0.3);
    EXPECT_EQ(w["tp"], c.tp);
    EXPECT_EQ(w["fp"], c.fp);
    EXPECT_EQ(w["fn"], c.fn);
    EXPECT_EQ(w["tn"], c.tn);
    EXPECT_EQ(w["support"], c.tp + c.fn);
    EXPECT_EQ(w["predicted"], c.tp + c.fp);
    expect_rate(w["precision"], c.precision, "precision");
    expect_rate(w["recall"], c.recall, "recall");
    expect_rate(w["f1"], c.f1, "f1");
    // A and shoot are never pressed: their rates are undefined and stay out of the macro mean.
    EXPECT_TRUE(report["keys"][1]["f1"].is_null());
    expect_rate(report["binary"]["macro_f1"], c.f1, "macro");
    expect_rate(report["binary"]["micro_f1"], c.f1, "micro");
  }
}

TEST(EvaluationReportTest, MicroAndMacroF1OverKeys) {
  // W: perfect twice (f1 1). shoot: one hit, one miss, one false alarm (f1 0.5).
  std::vector<EvaluationPair> pairs;
  const int w[][2] = {{1, 1}, {1, 1}, {0, 0}, {0, 0}};
  const int shoot[][2] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};
  for (int i = 0; i < 4; ++i) {
    Json r = idle_recorded(), p = idle_predicted();
    r["move"][0] = w[i][0];
    p["move"][0] = w[i][1];
    r["fire"][0] = shoot[i][0];
    p["fire"][0] = shoot[i][1];
    pairs.push_back(pair_of(r, p, i));
  }
  const Json report = compute_evaluation_report(pairs, keybinds(), {});
  EXPECT_DOUBLE_EQ(report["keys"][2]["f1"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(report["keys"][2]["threshold"].get<double>(), DEFAULT_BINARY_THRESHOLD);
  EXPECT_DOUBLE_EQ(report["binary"]["macro_f1"].get<double>(), 0.75);
  // tp 3, fp 1, fn 1 over both keys.
  EXPECT_DOUBLE_EQ(report["binary"]["micro_f1"].get<double>(), 6.0 / 8.0);
}

TEST(EvaluationReportTest, NoopRatesCountKeysAndMotion) {
  std::vector<EvaluationPair> pairs;
  Json moving_mouse = idle_recorded();
  moving_mouse["aim"] = {{"dx_raw", 3}, {"dy_raw", 0}, {"nx", 0.0075}, {"ny", 0.0}};
  Json stick_only = idle_predicted();
  stick_only["pad"] = {{"stick_x", 0.0}, {"stick_y", -0.4}};
  Json key_held = idle_predicted();
  key_held["move"][1] = 1;
  pairs.push_back(pair_of(idle_recorded(), idle_predicted(), 0));  // both idle
  pairs.push_back(pair_of(moving_mouse, idle_predicted(), 1));     // recorded moves
  pairs.push_back(pair_of(idle_recorded(), stick_only, 2));        // predicted stick
  pairs.push_back(pair_of(idle_recorded(), key_held, 3));          // predicted key
  // Absent sections count as idle.
  pairs.push_back(pair_of(Json::object(), Json::object(), 4));

  const Json noop = compute_evaluation_report(pairs, keybinds(), {})["noop"];
  EXPECT_EQ(noop["recorded"], 4);
  EXPECT_EQ(noop["predicted"], 3);
  EXPECT_DOUBLE_EQ(noop["recorded_rate"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(noop["predicted_rate"].get<double>(), 0.6);
  EXPECT_DOUBLE_EQ(noop["agreement"].get<double>(), 0.4);

  const Json empty = compute_evaluation_report({}, keybinds(), {});
  EXPECT_EQ(empty["frames"], 0);
  EXPECT_TRUE(empty["noop"]["recorded_rate"].is_null());
}

struct AnalogCase {
  const char* name;
  std::vector<std::pair<Json, Json>> aim;  // (recorded, predicted) aim values
  double mae_x, mae_y;
  std::optional<double> mae_moving;
  int direction_frames;
  std::optional<double> direction_agreement, move_precision, move_recall;
};

TEST(EvaluationReportTest, AnalogErrorsAndDirections) {
  const Json still = {{"dx_raw", 0}, {"dy_raw", 0}};
  const std::vector<AnalogCase> cases = {
      {"same direction, shorter", {{{{"dx_raw", 10}, {"dy_raw", 0}}, {{"dx", 6}, {"dy", 0}}}}, 4, 0, 2.0, 1, 1.0, 1.0, 1.0},
      {"sign disagreement",
       {{{{"dx_raw", 10}, {"dy_raw", 0}}, {{"dx", -10}, {"dy", 0}}}, {{{"dx_raw", 0}, {"dy_raw", 5}}, {{"dx", 0}, {"dy", -5}}}},
       20, 10, 7.5, 2, 0.0, 1.0, 1.0},
      // A recorded token with only the normalised form is read in pixels through the scales.
      {"normalised recorded value", {{{{"nx", 0.5}, {"ny", -0.25}}, {{"dx", 200}, {"dy", -100}}}}, 0, 0, 0.0, 1, 1.0, 1.0, 1.0},
      {"predicted motion on an idle frame", {{still, {{"dx", 8}, {"dy", 6}}}}, 8, 6, std::nullopt, 0, std::nullopt, 0.0,
       std::nullopt},
      {"missed motion", {{{{"dx_raw", -4}, {"dy_raw", 2}}, {{"dx", 0}, {"dy", 0}}}, {still, still}}, 4, 2, 3.0, 0,
       std::nullopt, std::nullopt, 0.0},
  };
  ReportOptions options;
  options.mouse_scales = {400.0, 400.0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EvaluationPair> pairs;
    for (const auto& [recorded, predicted] : c.aim) {
      Json r = idle_recorded(), p = idle_predicted();
      r["aim"] = recorded;
      p["aim"] = predicted;
      pairs.push_back(pair_of(r, p, static_cast<std::int64_t>(pairs.size())));
    }
    const Json report = compute_evaluation_report(pairs, keybinds(), {}, options);
    ASSERT_EQ(report["analog"].size(), 2u);
    const Json& aim = report["analog"][0];
    EXPECT_EQ(aim["section"], "aim");
    EXPECT_EQ(aim["unit"], "px");
    EXPECT_NEAR(aim["mae_x"].get<double>(), c.mae_x / static_cast<double>(pairs.size()), 1e-9);
    EXPECT_NEAR(aim["mae_y"].get<double>(), c.mae_y / static_cast<double>(pairs.size()), 1e-9);
    EXPECT_NEAR(aim["mae"].get<double>(), (c.mae_x + c.mae_y) / (2.0 * static_cast<double>(pairs.size())), 1e-9);
    expect_rate(aim["mae_moving"], c.mae_moving, "mae_moving");
    EXPECT_EQ(aim["direction_frames"], c.direction_frames);
    expect_rate(aim["direction_agreement"], c.direction_agreement, "direction");
    expect_rate(aim["move_precision"], c.move_precision, "move precision");
    expect_rate(aim["move_recall"], c.move_recall, "move recall");
    // The stick never moved in these pairs.
    EXPECT_EQ(report["analog"][1]["recorded_moving"], 0);
    EXPECT_DOUBLE_EQ(report["analog"][1]["mae"].get<double>(), 0.0);
  }
}

TEST(EvaluationReportTest, StickErrorsInStickUnits) {
  Json r = idle_recorded(), p = idle_predicted();
  r["pad"] = {{"stick_x", 0.5}, {"stick_y", -0.5}};
  p["pad"] = {{"x", 0.25}, {"y", -0.75}};  // the short form is read too
  const Json pad = compute_evaluation_report({pair_of(r, p)}, keybinds(), {})["analog"][1];
  EXPECT_EQ(pad["unit"], "stick");
  EXPECT_DOUBLE_EQ(pad["mae_x"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(pad["mae_y"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(pad["direction_agreement"].get<double>(), 1.0);
}

TEST(EvaluationReportTest, TimelineShowsTheMostActiveStretchOfOneDataset) {
  // d1: frames 0..5 with W held at 3 and 4; d2: frames 0..3 with W held at 0, 1 and 2 — but a
  // stretch may not cross from d1 into d2.
  std::vector<EvaluationPair> pairs;
  const auto add = [&](const std::string& dataset, std::int64_t frame, int recorded, int predicted) {
    Json r = idle_recorded(), p = idle_predicted();
    r["move"][0] = recorded;
    p["move"][0] = predicted;
    pairs.push_back(pair_of(r, p, frame, dataset));
  };
  for (int f = 0; f < 6; ++f) add("d1", f, f == 3 || f == 4, f == 4 || f == 5);
  for (int f = 0; f < 4; ++f) add("d2", 10 + f, f < 3, f == 1);

  ReportOptions options;
  options.timeline_frames = 3;
  Json timeline = compute_evaluation_report(pairs, keybinds(), {}, options)["timeline"];
  EXPECT_EQ(timeline["dataset"], "d2");
  EXPECT_EQ(timeline["first_frame"], 10);
  EXPECT_EQ(timeline["last_frame"], 12);
  EXPECT_EQ(timeline["frames"], 3);
  EXPECT_EQ(timeline["frame_indices"], Json::array({10, 11, 12}));
  // One row per binary key, one per analog section.
  ASSERT_EQ(timeline["rows"].size(), 5u);
  EXPECT_EQ(timeline["rows"][0]["key"], "W");
  EXPECT_EQ(timeline["rows"][0]["recorded"], "111");
  EXPECT_EQ(timeline["rows"][0]["predicted"], "010");
  EXPECT_EQ(timeline["rows"][3]["section"], "aim");
  EXPECT_EQ(timeline["rows"][3]["recorded"], "000");

  // Longer than any dataset: the whole first dataset with the most activity (d2 wins 3 to 2).
  options.timeline_frames = 200;
  timeline = compute_evaluation_report(pairs, keybinds(), {}, options)["timeline"];
  EXPECT_EQ(timeline["dataset"], "d2");
  EXPECT_EQ(timeline["frames"], 4);
  EXPECT_EQ(timeline["rows"][0]["recorded"], "1110");
}

TEST(EvaluationReportTest, HtmlIsSelfContainedAndEscapesNames) {
  recorder::KeybindList list = recorder::deserialize_keybinds(Json::parse(R"([
    {"section_name": "a<b>&c", "keys": [{"name": "\"quoted\"", "type": "keyboard", "code": {"vk": 87}}]}])"));
  Json r = {{"a<b>&c", Json::array({1})}}, p = r;
  Json report = compute_evaluation_report({pair_of(r, p)}, list, {});
  report["model"] = "/models/<model>.pt";
  const std::string html = report_to_html(report);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("a&lt;b&gt;&amp;c / &quot;quoted&quot;"), std::string::npos);
  EXPECT_EQ(html.find("a<b>"), std::string::npos);
  EXPECT_NE(html.find("/models/&lt;model&gt;.pt"), std::string::npos);
  // Charts are inline SVG; nothing is loaded or run.
  EXPECT_NE(html.find("<svg"), std::string::npos);
  for (const char* banned : {"<script", "<link", "@import", "src=", "url("}) {
    EXPECT_EQ(html.find(banned), std::string::npos) << banned;
  }
  // Undefined rates show as a dash, not as 0.
  Json missing = compute_evaluation_report({pair_of(Json::object(), Json::object())}, list, {});
  EXPECT_NE(report_to_html(missing).find("&#8212;"), std::string::npos);
  EXPECT_NE(report_to_text(missing).find("n/a"), std::string::npos);
}

}  // namespace
}  // namespace ldv::models::v1
