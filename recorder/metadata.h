#pragma once
// The dataset's metadata files: metadata.json built from the sample journal, the pretty array
// layout shared with the mouse debug files, and the recovery of a recording that was killed
// before it could write them (finalize_metadata).
//
// Pretty array layout: "[" and a line break; every record as JSON indented by two spaces per
// level with each of its lines prefixed by two more spaces; records separated by "," and a line
// break; "]" and a line break. It is the text of the whole array written with two-space
// indentation, produced one record at a time so that memory does not grow with the recording.
// The capture list counts samples by the lines that begin with "frame_id".
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/dataset_quality/quality.h"
#include "recorder/keybinds.h"

namespace ldv::recorder {

inline constexpr const char* METADATA_FILENAME = "metadata.json";
inline constexpr const char* METADATA_PENDING_FILENAME = "metadata_pending.jsonl";
inline constexpr const char* MOUSE_DEBUG_PENDING_FILENAME = "mouse_debug_pending.jsonl";
inline constexpr const char* MOUSE_DEBUG_FILENAME = "mouse_debug.json";
inline constexpr const char* ACTION_META_FILENAME = "action_meta.json";
inline constexpr const char* KEYBINDS_FILENAME = "keybinds.json";

// One record of a pretty array: its two-space JSON with every line prefixed by two spaces, no
// final line break.
std::string format_pretty_array_item(const Json& record);

// Writes the journal's records (blank lines skipped) as a pretty array at `output`, through a
// temporary file and a rename. A missing or empty journal gives "[]" and a line break. A torn
// last line is skipped when `skip_torn_tail`; any other malformed line is a ValueError naming
// it. Gives the number of records written.
std::size_t write_jsonl_as_pretty_array(const std::filesystem::path& jsonl_path, const std::filesystem::path& output,
                                        bool skip_torn_tail = false);

// metadata.json from a sample journal with the quality enrichment, written atomically (the
// enrichment writes a temporary file that replaces `output` only when complete).
quality::DatasetQualityStats write_metadata_from_journal(const std::filesystem::path& jsonl_path,
                                                         const std::filesystem::path& output,
                                                         const KeybindList& keybinds,
                                                         const quality::DatasetQualityConfig& config,
                                                         const quality::EnrichmentCounts& counts = {});

// ---- finalize_metadata ------------------------------------------------------------------

struct FinalizeMetadataOptions {
  std::filesystem::path dataset_dir;
  std::optional<std::filesystem::path> keybinds_path;  // default: default_keybinds_path(dataset_dir)
  bool keep_pending = false;
};

struct FinalizeMetadataReport {
  std::filesystem::path metadata_path;
  std::int64_t samples = 0;
  quality::DatasetQualityStats stats;
  // Samples of the journal left out because their frame file is missing or incomplete (frames
  // still queued for the writer when the recording was killed), by image path as journaled.
  std::vector<std::string> missing_frames;
  bool skipped_torn_line = false;  // the journal's last line was cut short
  std::optional<std::filesystem::path> mouse_debug_path;
};

// keybinds.json two levels above the dataset directory: the project root of
// <project>/datasets/<capture>.
std::filesystem::path default_keybinds_path(const std::filesystem::path& dataset_dir);

// The frame file a sample's "image" text names inside its dataset directory. The text may use
// either separator: a dataset recorded on one system is read on another.
std::filesystem::path frame_file_path(const std::filesystem::path& dataset_dir, const std::string& image);

// Whether the file exists and ends with a PNG's closing IEND chunk (a frame whose write was cut
// short does not).
bool is_complete_png_file(const std::filesystem::path& path);

// Builds metadata.json and quality_index.json from metadata_pending.jsonl, with the default
// quality configuration and no counts from the recording (raw = kept, dropped = 0). Frame paths
// written with either separator are found, and metadata.json spells them with this platform's.
// Samples whose frame file is missing or incomplete are left out and reported, as long as no
// more are missing than a recording stopped by force can leave unwritten (the frame writer's
// queue plus the frame being written) and at least one sample remains. The journal is deleted
// only after metadata.json and quality_index.json were written.
// Errors, all raised before anything is written and with the journal left in place:
// FileNotFoundError "missing {path}" without a journal; FileNotFoundError
// "keybinds not found at {path}; pass --keybinds path/to/keybinds.json"; the keybind loader's
// errors; ValueError naming the line for a malformed journal line (a torn last line is skipped);
// ValueError "{journal}: {k} of {n} samples cannot be used for training with the keybinds in
// {path}. Line {i}: {reason} ... Nothing was written; metadata_pending.jsonl was kept." for
// samples whose frame_id, raw_frame_id, dt, image or action do not fit; ValueError
// "{m} of {n} samples have no complete frame file (first missing: {path})[; {frames} does not
// exist]; {why}. Nothing was written; metadata_pending.jsonl was kept." when too many frames
// are missing.
FinalizeMetadataReport finalize_metadata(const FinalizeMetadataOptions& options);

// The command line: finalize_metadata dataset_dir [--keybinds PATH] [--keep-pending] [-h].
// Gives the exit status: 0 done (and --help), 1 failed, 2 bad arguments.
int finalize_metadata_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ldv::recorder
