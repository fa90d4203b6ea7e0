// finalize_metadata: the recovery of a recording that was killed before it wrote metadata.json.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "recorder/keybinds_io.h"
#include "recorder/metadata.h"
#include "tests/recorder/recording_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

ToolRun finalize(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = finalize_metadata_main(args, out, err);
  return {status, out.str(), err.str()};
}

// <tmp>/project/keybinds.json and <tmp>/project/datasets/run with a killed recording's files.
class FinalizeMetadata : public ::testing::Test {
 public:
  void SetUp() override {
    project = tmp.path() / "project";
    dataset = project / "datasets" / "run";
    save_keybinds_json(project / "keybinds.json", testing::game_keybinds());
  }
  void append_line(const std::string& text) {
    std::ofstream(dataset / METADATA_PENDING_FILENAME, std::ios::app | std::ios::binary) << text;
  }
  // Rewrites the journal with `edit` applied to every record (by 0-based index).
  void edit_journal(const std::function<void(std::size_t, Json&)>& edit) {
    std::vector<Json> records = testing::read_journal(dataset / METADATA_PENDING_FILENAME);
    JournalWriter writer(dataset / METADATA_PENDING_FILENAME);
    for (std::size_t i = 0; i < records.size(); ++i) {
      edit(i, records[i]);
      writer.append(records[i]);
    }
  }
  std::string journal_bytes() const { return read_file_bytes(dataset / METADATA_PENDING_FILENAME); }
  // The full path of frame k as messages name it.
  std::string frame_text(int k) const { return path_text(resolve_path(dataset) / frame_relative_path(k)); }

  TempDir tmp;
  fs::path project;
  fs::path dataset;
};

TEST_F(FinalizeMetadata, BuildsMetadataAndQualityIndexFromTheJournal) {
  for (const bool keep_pending : {false, true}) {
    SCOPED_TRACE(keep_pending ? "--keep-pending" : "default");
    fs::remove_all(dataset);
    testing::write_fake_recording(dataset, 120, testing::game_keybinds());
    std::vector<std::string> args = {dataset.string()};
    if (keep_pending) args.push_back("--keep-pending");
    const ToolRun run = finalize(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "wrote " + path_text(resolve_path(dataset) / "metadata.json") +
                           " (120 samples), quality_index.json\n");
    EXPECT_EQ(run.err, "");

    const Json metadata = testing::read_metadata(dataset);
    ASSERT_EQ(metadata.size(), 120u);
    EXPECT_EQ(read_file_bytes(dataset / "metadata.json"), to_pretty_json(metadata));
    for (const Json& sample : metadata) {
      for (const char* member : {"sequence_id", "quality_signature", "sample_weight"}) {
        EXPECT_TRUE(sample.contains(member)) << member;
      }
    }
    const Json index = read_json_file(dataset / "quality_index.json");
    EXPECT_EQ(index["raw_samples"], 120);
    EXPECT_EQ(index["kept_samples"], 120);
    EXPECT_EQ(index["dropped_samples"], 0);
    EXPECT_EQ(index["keep_reason_counts"], Json::object());
    EXPECT_EQ(fs::exists(dataset / METADATA_PENDING_FILENAME), keep_pending);
  }
}

TEST_F(FinalizeMetadata, LeavesOutFramesThatWereStillBeingWritten) {
  testing::write_fake_recording(dataset, 10, testing::game_keybinds());
  // Killed with two frames in the writer's queue and one half written, in the middle of a line.
  fs::remove(dataset / frame_relative_path(8));
  fs::remove(dataset / frame_relative_path(9));
  const std::string png = read_file_bytes(dataset / frame_relative_path(7));
  write_file_bytes(dataset / frame_relative_path(7), png.substr(0, png.size() / 2));
  append_line("{\"frame_id\": 10, \"raw_frame_id\": 20, \"ts\": 1.0, \"act");

  const ToolRun run = finalize({dataset.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("(7 samples)"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("was cut short"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("left out 3 sample(s)"), std::string::npos) << run.err;
  const Json metadata = testing::read_metadata(dataset);
  ASSERT_EQ(metadata.size(), 7u);
  for (const Json& sample : metadata) {
    EXPECT_TRUE(is_complete_png_file(dataset / sample["image"].get<std::string>())) << sample["image"];
  }
  EXPECT_FALSE(fs::exists(dataset / ".metadata_pending.checked.jsonl"));
  EXPECT_FALSE(fs::exists(dataset / METADATA_PENDING_FILENAME));
}

// A recording stopped by force leaves unwritten at most the writer's queue (64) and the frame
// it was writing: up to that many are left out; more, or all, means the frames were lost, and the
// journal is kept untouched for another try.
struct MissingFramesCase {
  std::string name;
  int samples;
  int missing;  // the last ones, as a kill leaves them
  bool keep_pending;
  bool accepted;
  friend void PrintTo(const MissingFramesCase& c, std::ostream* out) { *out << c.name; }
};

class FinalizeMetadataMissingFrames : public FinalizeMetadata,
                                      public ::testing::WithParamInterface<MissingFramesCase> {};

TEST_P(FinalizeMetadataMissingFrames, LeavesOutWhatAKillExplainsAndRefusesMore) {
  const MissingFramesCase& c = GetParam();
  testing::write_fake_recording(dataset, c.samples, testing::game_keybinds());
  for (int k = c.samples - c.missing; k < c.samples; ++k) fs::remove(dataset / frame_relative_path(k));
  const std::string journal = journal_bytes();
  std::vector<std::string> args = {dataset.string()};
  if (c.keep_pending) args.push_back("--keep-pending");

  const ToolRun run = finalize(args);
  if (c.accepted) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("warning: left out " + std::to_string(c.missing) + " sample(s)"), std::string::npos)
        << run.err;
    const Json metadata = testing::read_metadata(dataset);
    ASSERT_EQ(metadata.size(), static_cast<std::size_t>(c.samples - c.missing));
    EXPECT_EQ(metadata.back()["frame_id"], c.samples - c.missing - 1);
    EXPECT_EQ(read_json_file(dataset / "quality_index.json")["kept_samples"], c.samples - c.missing);
    if (c.keep_pending) {
      EXPECT_EQ(journal_bytes(), journal);
    } else {
      EXPECT_FALSE(fs::exists(dataset / METADATA_PENDING_FILENAME));
    }
    return;
  }
  const std::string reason = c.missing == c.samples
                                 ? "no sample would remain."
                                 : "a recording stopped by force leaves at most 65 frames unwritten, so frames "
                                   "were lost or moved.";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: " + std::to_string(c.missing) + " of " + std::to_string(c.samples) +
                         " samples have no complete frame file (first missing: " +
                         frame_text(c.samples - c.missing) + "); " + reason +
                         " Nothing was written; metadata_pending.jsonl was kept.\n");
  EXPECT_EQ(journal_bytes(), journal);
  EXPECT_FALSE(fs::exists(dataset / "metadata.json"));
  EXPECT_FALSE(fs::exists(dataset / "quality_index.json"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalizeMetadataMissingFrames,
                         ::testing::Values(MissingFramesCase{"FewMissing", 10, 3, false, true},
                                           MissingFramesCase{"FewMissingKeepPending", 10, 3, true, true},
                                           MissingFramesCase{"QueueAndWriterFull", 70, 65, false, true},
                                           MissingFramesCase{"MoreThanTheWriterHolds", 70, 66, false, false},
                                           MissingFramesCase{"MoreThanTheWriterHoldsKeepPending", 70, 66, true, false},
                                           MissingFramesCase{"AllMissing", 4, 4, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FinalizeMetadata, FindsFramesJournaledWithEitherSeparator) {
  testing::write_fake_recording(dataset, 6, testing::game_keybinds());
  fs::remove(dataset / frame_relative_path(5));
  // A journal from a recording made on Windows, partly edited elsewhere.
  edit_journal([](std::size_t i, Json& record) {
    record["image"] = std::string("frames") + (i % 2 == 0 ? "\\" : "/") + frame_file_name(static_cast<int>(i));
  });

  const ToolRun run = finalize({dataset.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("left out 1 sample(s) whose frame file is missing or incomplete (still being written when "
                         "the recording stopped): frames/frame-000005.png"),
            std::string::npos)
      << run.err;
  const Json metadata = testing::read_metadata(dataset);
  ASSERT_EQ(metadata.size(), 5u);
  for (std::size_t k = 0; k < metadata.size(); ++k) {
    // Spelled as this platform's recordings spell it, so training opens it as written.
    const std::string image = metadata[k]["image"].get<std::string>();
    EXPECT_EQ(image, frame_relative_path(static_cast<int>(k)).string());
    EXPECT_TRUE(is_complete_png_file(dataset / image)) << image;
  }
  EXPECT_FALSE(fs::exists(dataset / METADATA_PENDING_FILENAME));
}

// Training opens frames through the same rule, so a dataset recorded on another system trains here.
TEST(FrameFilePath, EitherSeparatorNamesTheSameFile) {
  const fs::path dataset = "/data/run";
  for (const char* image : {"frames/frame-000007.png", "frames\\frame-000007.png"}) {
    EXPECT_EQ(frame_file_path(dataset, image), dataset / "frames" / "frame-000007.png") << image;
  }
}

TEST_F(FinalizeMetadata, ConvertsTheMouseDebugJournal) {
  testing::write_fake_recording(dataset, 3, testing::game_keybinds());
  {
    JournalWriter debug(dataset / MOUSE_DEBUG_PENDING_FILENAME);
    for (int k = 0; k < 3; ++k) debug.append(build_mouse_debug_row(k, 2 * k, 0.1, 4 * k, -k, 0.01 * k, 0.0));
  }
  const ToolRun run = finalize({dataset.string(), "--keybinds", (project / "keybinds.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json rows = read_json_file(dataset / MOUSE_DEBUG_FILENAME);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], build_mouse_debug_row(2, 4, 0.1, 8, -2, 0.02, 0.0));
  EXPECT_FALSE(fs::exists(dataset / MOUSE_DEBUG_PENDING_FILENAME));
}

TEST_F(FinalizeMetadata, EmptyJournalGivesAnEmptyArrayAndZeroCounts) {
  fs::create_directories(dataset / "frames");
  append_line("");
  const ToolRun run = finalize({dataset.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file_bytes(dataset / "metadata.json"), "[]\n");
  const Json index = read_json_file(dataset / "quality_index.json");
  for (const char* count : {"raw_samples", "kept_samples", "dropped_samples", "noop_samples"}) {
    EXPECT_EQ(index[count], 0) << count;
  }
}

struct FailureCase {
  std::string name;
  std::function<void(FinalizeMetadata&)> setup;
  std::function<std::vector<std::string>(const FinalizeMetadata&)> args;
  int status;
  std::function<std::string(const FinalizeMetadata&)> err_start;  // expected beginning of stderr
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class FinalizeMetadataFailure : public FinalizeMetadata, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FinalizeMetadataFailure, ReportsOnStandardErrorAndWritesNothing) {
  const FailureCase& c = GetParam();
  c.setup(*this);
  const bool had_journal = fs::exists(dataset / METADATA_PENDING_FILENAME);
  const std::string journal = had_journal ? journal_bytes() : std::string();
  const ToolRun run = finalize(c.args(*this));
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  const std::string expected = c.err_start(*this);
  EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
  EXPECT_FALSE(fs::exists(dataset / "metadata.json"));
  EXPECT_FALSE(fs::exists(dataset / "quality_index.json"));
  if (had_journal) EXPECT_EQ(journal_bytes(), journal);
  if (fs::exists(dataset)) {
    for (const auto& entry : fs::directory_iterator(dataset)) {
      EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left: " << entry.path();
    }
  }
}

const auto dataset_arg = [](const FinalizeMetadata& f) { return std::vector<std::string>{f.dataset.string()}; };
const auto recorded = [](FinalizeMetadata& f) { testing::write_fake_recording(f.dataset, 4, testing::game_keybinds()); };

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalizeMetadataFailure,
    ::testing::Values(
        FailureCase{"MissingJournal", [](FinalizeMetadata& f) { fs::create_directories(f.dataset / "frames"); },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: missing " + path_text(resolve_path(f.dataset) / "metadata_pending.jsonl") + "\n";
                    }},
        FailureCase{"MissingKeybinds",
                    [](FinalizeMetadata& f) {
                      recorded(f);
                      fs::remove(f.project / "keybinds.json");
                    },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: keybinds not found at " + path_text(resolve_path(f.project) / "keybinds.json") +
                             "; pass --keybinds path/to/keybinds.json\n";
                    }},
        FailureCase{"EmptyKeybinds",
                    [](FinalizeMetadata& f) {
                      recorded(f);
                      write_file_bytes(f.project / "keybinds.json", "[]\n");
                    },
                    dataset_arg, 1, [](const FinalizeMetadata&) { return std::string("error: "); }},
        FailureCase{"MalformedJournalLine",
                    [](FinalizeMetadata& f) {
                      recorded(f);
                      f.append_line("{\"frame_id\": 4, oops}\n{\"frame_id\": 5}\n");
                    },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: " + path_text(resolve_path(f.dataset) / "metadata_pending.jsonl") +
                             ", line 5: malformed JSON (";
                    }},
        FailureCase{"LineThatIsNotAnObject",
                    [](FinalizeMetadata& f) {
                      recorded(f);
                      f.append_line("\"frame\"\n");
                    },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: " + path_text(resolve_path(f.dataset) / "metadata_pending.jsonl") +
                             ", line 5: Expected each JSONL line to be an object, got str.\n";
                    }},
        FailureCase{"NoFramesDirectory",
                    [](FinalizeMetadata& f) {
                      recorded(f);
                      fs::remove_all(f.dataset / "frames");
                    },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: 4 of 4 samples have no complete frame file (first missing: " + f.frame_text(0) +
                             "); " + path_text(resolve_path(f.dataset) / "frames") +
                             " does not exist; no sample would remain. Nothing was written; metadata_pending.jsonl "
                             "was kept.\n";
                    }},
        FailureCase{"SamplesThatDoNotFitTheKeybinds",
                    [](FinalizeMetadata& f) {
                      testing::write_fake_recording(f.dataset, 5, testing::game_keybinds());
                      f.edit_journal([](std::size_t i, Json& record) {
                        if (i == 1) record["frame_id"] = "1";
                        if (i == 2) record["action"]["Move"] = Json::array({1, 0, 1});
                        if (i == 4) record["action"].erase("Jump");
                      });
                    },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: " + path_text(resolve_path(f.dataset) / "metadata_pending.jsonl") +
                             ": 3 of 5 samples cannot be used for training with the keybinds in " +
                             path_text(resolve_path(f.project) / "keybinds.json") +
                             ". Line 2: frame_id must be an integer, got '1'. Line 3: Expected 2 state values for "
                             "section 'Move', got 3. Line 5: The action has no value for section 'Jump'. Nothing "
                             "was written; metadata_pending.jsonl was kept.\n";
                    }},
        FailureCase{"AnalogSectionOfTheWrongKind",
                    [](FinalizeMetadata& f) {
                      recorded(f);
                      f.edit_journal([](std::size_t i, Json& record) {
                        if (i == 0) record["action"]["Look"] = Json::array({0, 0});
                      });
                    },
                    dataset_arg, 1,
                    [](const FinalizeMetadata& f) {
                      return "error: " + path_text(resolve_path(f.dataset) / "metadata_pending.jsonl") +
                             ": 1 of 4 samples cannot be used for training with the keybinds in " +
                             path_text(resolve_path(f.project) / "keybinds.json") +
                             ". Line 1: Expected mouse delta object for section 'Look', got [0, 0]. Nothing was "
                             "written; metadata_pending.jsonl was kept.\n";
                    }},
        FailureCase{"NoDatasetArgument", recorded, [](const FinalizeMetadata&) { return std::vector<std::string>{}; },
                    2,
                    [](const FinalizeMetadata&) {
                      return std::string("usage: finalize_metadata [-h] [--keybinds KEYBINDS] [--keep-pending] "
                                         "dataset_dir\nfinalize_metadata: error: the following arguments are "
                                         "required: dataset_dir\n");
                    }},
        FailureCase{"UnknownOption", recorded,
                    [](const FinalizeMetadata& f) { return std::vector<std::string>{f.dataset.string(), "--force"}; },
                    2, [](const FinalizeMetadata&) { return std::string("usage: finalize_metadata"); }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(FinalizeMetadataHelp, ShowsTheDescriptionAndEveryOption) {
  const ToolRun run = finalize({"--help"});
  EXPECT_EQ(run.status, 0);
  // The help wraps and aligns long texts: compare with every run of blanks as one space.
  std::string flat;
  for (const char c : run.out) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!flat.empty() && flat.back() != ' ')) flat += blank ? ' ' : c;
  }
  for (const char* text :
       {"Build metadata.json and quality_index.json from metadata_pending.jsonl (after a forced stop of dataset "
        "recording). Training expects metadata.json to be a JSON array, not JSONL \u2014 do not only rename the file.",
        "dataset_dir Directory that contains metadata_pending.jsonl (and usually frames/).",
        "--keybinds KEYBINDS Path to keybinds.json (default: <project>/keybinds.json next to datasets/).",
        "--keep-pending Keep metadata_pending.jsonl after success (default: delete it)."}) {
    EXPECT_NE(flat.find(text), std::string::npos) << text << "\nin:\n" << run.out;
  }
}

}  // namespace
}  // namespace ldv::recorder
