// metadata.json's layout is relied on by the capture list (it counts "frame_id" lines and reads
// the last "ts" line), so the streamed array must be exactly the two-space-indented array.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "recorder/metadata.h"
#include "recorder/recording/journal.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PrettyArray, StreamedArrayIsTheIndentedArray) {
  TempDir dir;
  const std::vector<Json> records = {
      parse_json(R"({"frame_id": 0, "ts": 0.005, "action": {"Move": [1, 0], "Look": {"dx_raw": -3, "nx": -0.0075}},
                   "ui_active": true, "cursor": null, "quality_tags": [], "capabilities": {}, "title": "été 🎮"})"),
      parse_json(R"({"frame_id": 1, "ts": 12.5, "nested": [[1, [2, {"a": []}]], {}], "s": "line\nbreak"})"),
      parse_json(R"({})"),
  };
  {
    JournalWriter journal(dir.path() / "j.jsonl");
    for (const Json& record : records) journal.append(record);
  }
  const fs::path output = dir.path() / "metadata.json";
  EXPECT_EQ(write_jsonl_as_pretty_array(dir.path() / "j.jsonl", output), 3u);
  EXPECT_EQ(read_file_bytes(output), to_pretty_json(Json(records)));
  EXPECT_FALSE(fs::exists(atomic_temp_path(output)));
}

TEST(PrettyArray, MissingOrEmptyJournalGivesAnEmptyArray) {
  TempDir dir;
  std::ofstream(dir.path() / "empty.jsonl") << "\n  \n";
  for (const char* journal : {"absent.jsonl", "empty.jsonl"}) {
    const fs::path output = dir.path() / (std::string(journal) + ".json");
    EXPECT_EQ(write_jsonl_as_pretty_array(dir.path() / journal, output), 0u);
    EXPECT_EQ(read_file_bytes(output), "[]\n");
  }
}

TEST(PrettyArray, MalformedLineLeavesTheTargetUntouched) {
  TempDir dir;
  std::ofstream(dir.path() / "j.jsonl") << "{\"frame_id\": 0}\n{oops}\n{\"frame_id\": 2}\n";
  const fs::path output = dir.path() / "metadata.json";
  std::ofstream(output) << "previous";
  EXPECT_THROW(write_jsonl_as_pretty_array(dir.path() / "j.jsonl", output), ValueError);
  EXPECT_EQ(read_file_bytes(output), "previous");
  EXPECT_FALSE(fs::exists(atomic_temp_path(output)));
}

}  // namespace
}  // namespace ldv::recorder
