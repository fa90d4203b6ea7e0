// Per-section targets (SectionTargetSpec): the model's outputs are laid out from them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "recorder/action_schema.h"
#include "recorder/keybinds_io.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

using testing::error_message;

KeybindList three_kinds() {
  using namespace testing;
  return {
      section(" Buttons ", {keyboard_key("W", 87), mouse_key("Fire", "left"), pad_key("A", 0)}),
      section("Look", {mouse_delta_key()}),
      section("Stick", {stick_key("L", "left")}, false),
  };
}

TEST(SectionSpecs, OnePerSectionInOrder) {
  const std::vector<SectionTargetSpec> expected = {
      {"Buttons", SectionKind::state, 3, true},
      {"Look", SectionKind::mouse_delta, std::nullopt, true},
      {"Stick", SectionKind::stick_delta, std::nullopt, false},
  };
  EXPECT_EQ(build_section_specs(three_kinds()), expected);
  EXPECT_EQ(build_section_specs(three_kinds(), false),
            (std::vector<SectionTargetSpec>(expected.begin(), expected.begin() + 2)));
  EXPECT_EQ(build_section_specs(serialize_keybinds(three_kinds())), expected);
  EXPECT_EQ(section_kind_name(SectionKind::state), "state");
  EXPECT_EQ(section_kind_name(SectionKind::mouse_delta), "mouse_delta");
  EXPECT_EQ(section_kind_name(SectionKind::stick_delta), "stick_delta");
}

TEST(SectionSpecs, AllDisabledLeavesNothing) {
  using namespace testing;
  const KeybindList list = {section("A", {keyboard_key("W", 87)}, false), section("B", {mouse_delta_key()}, false)};
  EXPECT_EQ(build_section_specs(list).size(), 2u);
  EXPECT_EQ(error_message([&] { build_section_specs(list, false); }), "Expected at least one enabled keybind section.");
}

TEST(SectionSpecs, DisabledSectionsAreSkippedBeforeTheirKeysAreChecked) {
  const Json list = parse_json(R"([
    {"section_name": "Broken", "enabled": false, "keys": [{"type": "wheel"}]},
    {"section_name": "Move", "keys": [{"type": "keyboard"}]}])");
  EXPECT_EQ(build_section_specs(list, false), (std::vector<SectionTargetSpec>{{"Move", SectionKind::state, 1, true}}));
  EXPECT_EQ(error_message([&] { build_section_specs(list); }), "Section 'Broken' uses unsupported key types: wheel");
  // Names of disabled sections still count for duplicates.
  const Json duplicated = parse_json(R"([
    {"section_name": "Move", "enabled": 0, "keys": []},
    {"section_name": " Move ", "keys": [{"type": "keyboard"}]}])");
  EXPECT_EQ(error_message([&] { build_section_specs(duplicated, false); }), "Duplicate keybind section name: 'Move'");
}

TEST(SectionSpecs, EnabledIsATruthValue) {
  const Json list = parse_json(R"([
    {"section_name": "A", "enabled": "", "keys": [{"type": "mouse"}]},
    {"section_name": "B", "enabled": "no", "keys": [{"type": "mouse"}]},
    {"section_name": "C", "enabled": null, "keys": [{"type": "mouse"}]},
    {"section_name": "D", "keys": [{"type": "mouse"}]}])");
  const auto specs = build_section_specs(list);
  EXPECT_FALSE(specs[0].enabled);
  EXPECT_TRUE(specs[1].enabled);  // any non-empty text is true here
  EXPECT_FALSE(specs[2].enabled);
  EXPECT_TRUE(specs[3].enabled);
}

TEST(SectionSpecs, SeveralMouseDeltaKeysStillMakeOneMouseSection) {
  const Json list = parse_json(R"([{"section_name": "Look", "keys": [{"type": "mouse_delta"}, {"type": "mouse_delta"}]}])");
  EXPECT_EQ(build_section_specs(list)[0].kind, SectionKind::mouse_delta);
}

struct SpecRejectCase {
  std::string json;
  std::string message;
};

class SectionSpecRejects : public ::testing::TestWithParam<SpecRejectCase> {};

TEST_P(SectionSpecRejects, WithItsOwnMessage) {
  EXPECT_EQ(error_message([&] { build_section_specs(parse_json(GetParam().json)); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SectionSpecRejects,
    ::testing::Values(
        SpecRejectCase{"[]", "Expected at least one keybind section."},
        SpecRejectCase{"[[1]]", "Expected each keybind to be a dict, got list."},
        SpecRejectCase{R"(["Move"])", "Expected each keybind to be a dict, got str."},
        SpecRejectCase{"[3]", "Expected each keybind to be a dict, got int."},
        SpecRejectCase{"[2.5]", "Expected each keybind to be a dict, got float."},
        SpecRejectCase{"[true]", "Expected each keybind to be a dict, got bool."},
        SpecRejectCase{"[null]", "Expected each keybind to be a dict, got NoneType."},
        SpecRejectCase{R"([{"keys": [{"type": "mouse"}]}])",
                       "Invalid section name in keybind: {'keys': [{'type': 'mouse'}]}"},
        SpecRejectCase{R"([{"section_name": "  ", "enabled": false}])",
                       "Invalid section name in keybind: {'section_name': '  ', 'enabled': False}"},
        SpecRejectCase{R"([{"section_name": "Move", "keys": [{"type": "mouse"}]}, {"section_name": "Move "}])",
                       "Duplicate keybind section name: 'Move'"},
        SpecRejectCase{R"([{"section_name": "Move"}])", "Section 'Move' must define a non-empty 'keys' list."},
        SpecRejectCase{R"([{"section_name": "Move", "keys": []}])", "Section 'Move' must define a non-empty 'keys' list."},
        SpecRejectCase{R"([{"section_name": "Move", "keys": {"type": "mouse"}}])",
                       "Section 'Move' must define a non-empty 'keys' list."},
        SpecRejectCase{R"([{"section_name": "Move", "keys": [{"type": "mouse"}, 5]}])",
                       "Section 'Move' contains an invalid key definition: 5"},
        SpecRejectCase{R"([{"section_name": "Move", "keys": [{}]}])", "Section 'Move' contains a key without a valid 'type'."},
        SpecRejectCase{R"([{"section_name": "Move", "keys": [{"type": " "}]}])",
                       "Section 'Move' contains a key without a valid 'type'."},
        SpecRejectCase{R"([{"section_name": "Move", "keys": [{"type": 1}]}])",
                       "Section 'Move' contains a key without a valid 'type'."},
        SpecRejectCase{R"([{"section_name": "Look", "keys": [{"type": "mouse_delta"}, {"type": "keyboard"}]}])",
                       "Section 'Look' mixes 'mouse_delta' with binary key types."},
        SpecRejectCase{R"([{"section_name": "Look", "keys": [{"type": "stick_delta"}, {"type": "mouse_delta"}]}])",
                       "Section 'Look' mixes 'mouse_delta' with binary key types."},
        SpecRejectCase{R"([{"section_name": "Pad", "keys": [{"type": "stick_delta"}, {"type": "gamepad_button"}]}])",
                       "Section 'Pad' mixes 'stick_delta' with binary key types."},
        SpecRejectCase{R"([{"section_name": "Move", "keys": [{"type": "wheel"}, {"type": "keyboard"}, {"type": "axis"}, {"type": "wheel"}]}])",
                       "Section 'Move' uses unsupported key types: axis, wheel"}));

TEST(SectionSpecs, LoadedFromAFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "keybinds.json";
  save_keybinds_json(path, three_kinds());
  EXPECT_EQ(load_section_specs_json(path, false).size(), 2u);
  write_file_bytes(path, "[]\n");
  EXPECT_EQ(error_message([&] { load_section_specs_json(path); }), "At least one keybind section is required.");
}

}  // namespace
}  // namespace ldv::recorder
