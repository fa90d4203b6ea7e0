// Reading and writing the override members of a saved model's trained_model.json.
#include "desktop_app/inference/model_overrides.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "desktop_app/inference/thresholds.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::inference {
namespace {

namespace fs = std::filesystem;

class ModelOverridesTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "trained_model.json"; }
  test::InferenceTempDir dir_;
};

// A hand-edited file whose binding overrides nest far deeper than any real one: copying or
// destroying such a document recursively overflows the stack.
std::string deeply_nested_overrides(std::size_t depth) {
  return R"({"binary_threshold_overrides": {"Move": [0.4]}, "binding_overrides": {"Move": )" +
         std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST_F(ModelOverridesTest, AnythingUnusableReadsAsNoOverrides) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file
    Json thresholds;
    Json bindings;
    bool warned;
  };
  const Json none = Json::object();
  const Case cases[] = {
      {"no file", std::nullopt, none, none, false},
      {"malformed", R"({"binding_overrides": )", none, none, true},
      {"not an object", R"([{"binding_overrides": {}}])", none, none, true},
      {"nested 200000 levels deep", deeply_nested_overrides(200000), none, none, true},
      {"members not objects", R"({"binary_threshold_overrides": [0.5], "binding_overrides": "W"})", none, none, false},
      {"both present",
       R"({"binary_threshold_overrides": {"Move": [0.4]}, "binding_overrides": {"Move": {"W": {"type": "mouse", "button": "left"}}}})",
       parse_json(R"({"Move": [0.4]})"), parse_json(R"({"Move": {"W": {"type": "mouse", "button": "left"}}})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(file());
    if (c.content) test::write_text_file(file(), *c.content);
    std::vector<std::string> warnings;
    const SavedModelOverrides got =
        read_saved_model_overrides(file(), [&](const std::string& line) { warnings.push_back(line); });
    EXPECT_EQ(got.threshold_overrides, c.thresholds);
    EXPECT_EQ(got.binding_overrides, c.bindings);
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) EXPECT_EQ(warnings[0].rfind("Ignoring the overrides in " + file().string() + ": ", 0), 0u) << warnings[0];
  }
}

TEST_F(ModelOverridesTest, RewritingRefusesADeeplyNestedFileAndLeavesIt) {
  const std::string content = deeply_nested_overrides(200000);
  test::write_text_file(file(), content);
  try {
    write_threshold_overrides(file(), parse_json(R"({"Move": [0.3]})"));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), file().string() + " is nested too deeply (more than 64 levels).");
  }
  EXPECT_EQ(test::read_text_file(file()), content);
}

TEST_F(ModelOverridesTest, SavingThresholdsReplacesOnlyTheirMember) {
  test::write_text_file(file(), R"({"name": "Run 1", "binary_threshold_overrides": {"Old": [0.1]}, "model_file": "model.pt"})");
  const recorder::KeybindList keybinds = test::sample_keybinds();
  write_threshold_overrides(file(), serialize_inference_thresholds(keybinds, ThresholdMap{{"Move", {0.25}}}));
  EXPECT_EQ(test::read_text_file(file()),
            "{\n  \"name\": \"Run 1\",\n  \"binary_threshold_overrides\": {\n    \"Move\": [\n      0.25,\n"
            "      0.5\n    ],\n    \"Jump\": [\n      0.5\n    ]\n  },\n  \"model_file\": \"model.pt\"\n}\n");
  EXPECT_FALSE(fs::exists(dir_.path() / ".trained_model.json.tmp"));
}

TEST_F(ModelOverridesTest, WritingRefusesAFileThatIsNotAnObject) {
  test::write_text_file(file(), "[1, 2]\n");
  for (const bool thresholds : {true, false}) {
    try {
      if (thresholds) {
        write_threshold_overrides(file(), Json::object());
      } else {
        write_binding_overrides(file(), Json::object());
      }
      FAIL();
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), file().string() + " must contain a JSON object.");
    }
    EXPECT_EQ(test::read_text_file(file()), "[1, 2]\n") << "left as it was";
  }
  fs::remove(file());
  EXPECT_THROW(write_threshold_overrides(file(), Json::object()), FileNotFoundError);
}

}  // namespace
}  // namespace ldv::inference
