// Journals: a line per record, readable while still being written (a killed recording keeps
// every line it wrote), and a reader that names the line of a bad record.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "recorder/recording/journal.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::error_message;
using testing::TempDir;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(JournalWriter, EachLineIsCompactAndOnDiskBeforeClose) {
  TempDir dir;
  const fs::path path = dir.path() / "metadata_pending.jsonl";
  JournalWriter journal(path);
  journal.append(Json{{"frame_id", 0}, {"title", "Zelda \u00e9t\u00e9"}, {"ts", 0.5}, {"tags", {"a", "b"}}});
  // Another reader sees the line at once: nothing waits in a user-space buffer.
  EXPECT_EQ(read_file_bytes(path), "{\"frame_id\": 0, \"title\": \"Zelda \u00e9t\u00e9\", \"ts\": 0.5, \"tags\": [\"a\", \"b\"]}\n");
  journal.append(Json{{"frame_id", 1}});
  EXPECT_EQ(journal.lines_written(), 2u);
  journal.close();
  journal.close();
}

TEST(JournalWriter, ReplacesAnOldJournalAndReportsAnUnwritablePath) {
  TempDir dir;
  const fs::path path = dir.path() / "j.jsonl";
  write_text(path, "{\"old\": 1}\n");
  { JournalWriter journal(path); }
  EXPECT_EQ(read_file_bytes(path), "");

  const std::string message = error_message([&] { JournalWriter journal(dir.path() / "no-such-dir" / "j.jsonl"); });
  EXPECT_NE(message.find("Could not open the journal"), std::string::npos) << message;
  EXPECT_NE(message.find("no-such-dir"), std::string::npos) << message;
}

TEST(JournalReader, SkipsBlankLinesAndNumbersTheRest) {
  TempDir dir;
  const fs::path path = dir.path() / "j.jsonl";
  write_text(path, "{\"a\": 1}\n\n   \n{\"a\": 2}\r\n{\"a\": 3}");
  JournalReader reader(path);
  std::vector<std::pair<std::size_t, int>> seen;
  while (auto line = reader.next()) seen.emplace_back(line->number, line->value["a"].get<int>());
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{{1, 1}, {4, 2}, {5, 3}}));
  EXPECT_FALSE(reader.skipped_torn_tail());
}

struct BadJournalCase {
  std::string name;
  std::string text;
  TornTail torn_tail;
  std::string message;  // expected start of the error text after "{path}, "; empty: no error
  bool skipped_tail = false;
  int records = 0;
  friend void PrintTo(const BadJournalCase& c, std::ostream* out) { *out << c.name; }
};

class JournalReaderErrors : public ::testing::TestWithParam<BadJournalCase> {};

TEST_P(JournalReaderErrors, NameTheLineOrSkipATornTail) {
  const BadJournalCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir.path() / "j.jsonl";
  write_text(path, c.text);
  JournalReader reader(path, c.torn_tail);
  int records = 0;
  std::string message;
  try {
    while (reader.next()) ++records;
  } catch (const ValueError& error) {
    message = error.what();
  }
  if (c.message.empty()) {
    EXPECT_EQ(message, "");
  } else {
    // The path, the line, then the reason (the parser's own words follow "malformed JSON").
    EXPECT_EQ(message.rfind(path_text(path) + ", " + c.message, 0), 0u) << message;
  }
  EXPECT_EQ(records, c.records);
  EXPECT_EQ(reader.skipped_torn_tail(), c.skipped_tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReaderErrors,
    ::testing::Values(
        BadJournalCase{"BrokenMiddleLine", "{\"a\": 1}\n{\"a\": \n{\"a\": 3}\n", TornTail::skip,
                       "line 2: malformed JSON (", false, 1},
        BadJournalCase{"NotAnObject", "{\"a\": 1}\n[1, 2]\n", TornTail::skip,
                       "line 2: Expected each JSONL line to be an object, got list.", false, 1},
        BadJournalCase{"TornTailFails", "{\"a\": 1}\n{\"a\": 2, \"b", TornTail::fail, "line 2: malformed JSON (", false, 1},
        BadJournalCase{"TornTailSkipped", "{\"a\": 1}\n{\"a\": 2, \"b", TornTail::skip, "", true, 1},
        BadJournalCase{"BrokenLastLineWithBreakIsNotTorn", "{\"a\": 1}\n{\"a\": 2, \"b\n", TornTail::skip,
                       "line 2: malformed JSON (", false, 1}),
    [](const ::testing::TestParamInfo<BadJournalCase>& info) { return info.param.name; });

TEST(JournalReader, MissingJournalIsFileNotFound) {
  TempDir dir;
  EXPECT_THROW(JournalReader(dir.path() / "absent.jsonl"), FileNotFoundError);
}

}  // namespace
}  // namespace ldv::recorder
