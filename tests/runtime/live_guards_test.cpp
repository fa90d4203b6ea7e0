#include "runtime/live_guards.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/errors.h"

namespace ldv::runtime {
namespace {

TEST(LiveGuardsTest, ScoresAreUsableOnlyWhenEveryNumberIsFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Json keys = Json::array({{{"name", "W"}, {"logit", 1.5}, {"prob", 0.817574}}});
  struct Case {
    const char* name;
    Json scores;
    bool finite;
  };
  const std::vector<Case> cases = {
      {"nothing predicted yet", Json::object(), true},
      {"key and mouse scores", {{"Move", keys}, {"Mouse", {{"delta", {{"nx", -0.2}, {"dx", -12}}}}}}, true},
      {"a NaN logit deep in a section", {{"Move", Json::array({{{"name", "W"}, {"logit", nan}}})}}, false},
      {"an infinite mouse value", {{"Move", keys}, {"Mouse", {{"delta", {{"nx", inf}}}}}}, false},
      {"a negative infinity in a list", {{"Stick", Json::array({0.1, -inf})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_numbers_finite(c.scores), c.finite);
  }
}

TEST(LiveGuardsTest, SwitchedOffSectionsAreAtRestAndTheOthersUntouched) {
  const Json token = {{"Move", {1, 0, 1}},
                      {"Aim", {{"dx", 14}, {"dy", -3}}},
                      {"Stick", {{"stick_x", 0.75}, {"stick_y", -0.5}}},
                      {"Fire", {1}}};
  Json rested = token;
  rest_disabled_sections(rested, {{"Move", false}, {"Aim", false}, {"Stick", false}, {"Fire", true}, {"Gone", false}});
  EXPECT_EQ(rested, (Json{{"Move", {0, 0, 0}},
                          {"Aim", {{"dx", 0}, {"dy", 0}}},
                          {"Stick", {{"stick_x", 0}, {"stick_y", 0}}},
                          {"Fire", {1}}}));
  Json untouched = token;
  rest_disabled_sections(untouched, {});
  EXPECT_EQ(untouched, token);
}

recorder::WindowInfo window(const char* id) {
  recorder::WindowInfo info;
  info.id = id;
  info.title = "Game";
  return info;
}

TEST(LiveGuardsTest, AClosedGameWindowIsNotFoundRatherThanAnError) {
  std::vector<recorder::WindowInfo> open = {window("0x01"), window("0x02")};
  bool list_fails = false;
  recorder::CaptureServices services;
  services.list_windows = [&](bool) {
    if (list_fails) throw RuntimeError("window list unavailable");
    return open;
  };
  const recorder::WindowCapture capture(recorder::CaptureBackend::Screen, true, std::nullopt, services);

  const auto found = find_game_window(capture, "0x02");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "0x02");

  open.pop_back();  // the game quits
  EXPECT_FALSE(find_game_window(capture, "0x02"));

  // Failing to list windows at all is not a closed window.
  list_fails = true;
  EXPECT_THROW(find_game_window(capture, "0x01"), RuntimeError);
}

}  // namespace
}  // namespace ldv::runtime
