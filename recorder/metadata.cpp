#include "recorder/metadata.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "recorder/action_codec.h"
#include "recorder/dataset_quality/lenient_values.h"
#include "recorder/keybind_values.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/command_line.h"
#include "recorder/recording/frame_writer.h"
#include "recorder/recording/journal.h"
#include "recorder/recording/sample_record.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;

// Writes a file through its temporary sibling; the target is replaced only when the writer
// finished, and the temporary file never outlives a failure.
template <class Write>
auto write_through_temporary(const fs::path& target, Write&& write) {
  const fs::path temporary = atomic_temp_path(target);
  try {
    auto result = write(temporary);
    fs::rename(temporary, target);
    return result;
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

void remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) throw RuntimeError("Could not delete " + path_text(path) + ": " + error.message());
}

bool is_non_empty_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

}  // namespace

std::string format_pretty_array_item(const Json& record) {
  const std::string text = to_pretty_json(record);  // ends with one line break
  std::string item = "  ";
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    item += text[i];
    if (text[i] == '\n') item += "  ";
  }
  return item;
}

std::size_t write_jsonl_as_pretty_array(const fs::path& jsonl_path, const fs::path& output, bool skip_torn_tail) {
  return write_through_temporary(output, [&](const fs::path& temporary) {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw RuntimeError("Could not write " + path_text(output));
    std::size_t count = 0;
    out << "[";
    std::error_code ignored;
    if (fs::exists(jsonl_path, ignored)) {
      JournalReader reader(jsonl_path, skip_torn_tail ? TornTail::skip : TornTail::fail);
      while (const auto line = reader.next()) {
        out << (count == 0 ? "\n" : ",\n") << format_pretty_array_item(line->value);
        ++count;
      }
    }
    out << (count == 0 ? "]\n" : "\n]\n");
    out.close();
    if (!out) throw RuntimeError("Could not write " + path_text(output));
    return count;
  });
}

quality::DatasetQualityStats write_metadata_from_journal(const fs::path& jsonl_path, const fs::path& output,
                                                         const KeybindList& keybinds,
                                                         const quality::DatasetQualityConfig& config,
                                                         const quality::EnrichmentCounts& counts) {
  return write_through_temporary(output, [&](const fs::path& temporary) {
    return quality::enrich_metadata_jsonl_to_file(jsonl_path, temporary, keybinds, config, counts);
  });
}

fs::path default_keybinds_path(const fs::path& dataset_dir) {
  return resolve_path(dataset_dir).parent_path().parent_path() / KEYBINDS_FILENAME;
}

bool is_complete_png_file(const fs::path& path) {
  // The last chunk of every PNG: length 0, "IEND", its CRC.
  static constexpr std::array<unsigned char, 12> IEND = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < static_cast<std::streamoff>(8 + IEND.size())) return false;
  std::array<unsigned char, 12> tail{};
  in.seekg(size - static_cast<std::streamoff>(tail.size()));
  in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  return in && tail == IEND;
}

namespace {

// The journal line of a kept frame is written after the frame was handed to the writer, so a
// recording stopped by force leaves at most the writer's queue plus the frame it was writing
// without a file. More missing frames than that means frames were lost or moved afterwards,
// and quietly dropping them would throw away a recording.
constexpr std::size_t MAX_UNWRITTEN_FRAMES = FRAME_WRITE_QUEUE_MAXSIZE + 1;
constexpr std::size_t MAX_LISTED_BAD_LINES = 5;

// A frame path as this platform spells it. A journal written on another system uses its
// separator; frame paths never contain either character in a file name.
std::string platform_frame_path(std::string text) {
  for (char& c : text) {
    if (c == '/' || c == '\\') c = static_cast<char>(fs::path::preferred_separator);
  }
  return text;
}

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

const Json* present_member(const Json& sample, const char* name) {
  const auto it = sample.find(name);
  return (it == sample.end() || it->is_null()) ? nullptr : &*it;
}

// Why training could not use the sample with these keybinds, or nothing. The action goes through
// the codec's token validation; training also needs every section present and an analog
// section to carry its motion members.
std::optional<std::string> sample_problem(const Json& sample, const ActionCodec& codec) {
  const Json* frame_id = present_member(sample, "frame_id");
  if (frame_id == nullptr) return std::string("frame_id is missing.");
  if (!frame_id->is_number_integer()) return "frame_id must be an integer, got " + quoted_literal(*frame_id) + ".";
  if (const Json* raw = present_member(sample, "raw_frame_id"); raw != nullptr && !raw->is_number_integer()) {
    return "raw_frame_id must be an integer, got " + quoted_literal(*raw) + ".";
  }
  for (const char* name : {"dt", "action_dt"}) {
    if (const Json* value = present_member(sample, name); value != nullptr && !quality::detail::lenient_real(*value)) {
      return std::string(name) + " must be a number, got " + quoted_literal(*value) + ".";
    }
  }
  const Json* image = present_member(sample, "image");
  if (image == nullptr || !image->is_string() || image->get<std::string>().empty()) {
    return "image must be the path of the frame file, got " + (image ? quoted_literal(*image) : std::string("nothing")) +
           ".";
  }
  const Json* action = present_member(sample, "action");
  if (action == nullptr || !action->is_object()) {
    return "Expected an 'action' object, got " + (action ? quoted_literal(*action) : std::string("nothing")) + ".";
  }
  for (std::size_t s = 0; s < codec.keybinds().size(); ++s) {
    const std::string& name = codec.keybinds()[s].section_name;
    const Json* value = present_member(*action, name.c_str());
    if (value == nullptr) return "The action has no value for section " + quoted_text(name) + ".";
    if (!value->is_object()) continue;  // the codec names the wrong kind below
    const bool mouse = codec.section_kinds()[s] == SectionKind::mouse_delta;
    const bool stick = codec.section_kinds()[s] == SectionKind::stick_delta;
    const auto has = [&](std::initializer_list<const char*> members) {
      for (const char* member : members) {
        if (value->contains(member)) return true;
      }
      return false;
    };
    if (mouse && !has({"dx_raw", "dy_raw", "dx", "dy", "nx", "ny"})) {
      return "Mouse delta for section " + quoted_text(name) + " must contain dx_raw/dy_raw, dx/dy, or nx/ny.";
    }
    if (stick && !has({"stick_x", "stick_y", "x", "y"})) {
      return "Stick delta for section " + quoted_text(name) + " must contain stick_x/stick_y.";
    }
  }
  try {
    codec.decode_action_token(sample);
  } catch (const ValueError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

struct BadLine {
  std::size_t number = 0;
  std::string problem;
};

// What the first pass over the journal found. Nothing is written by it.
struct JournalCheck {
  std::size_t samples = 0;
  std::vector<BadLine> bad_lines;
  std::vector<std::size_t> missing_lines;
  std::vector<std::string> missing_frames;  // as the journal spells them
  std::optional<fs::path> first_missing_path;
  bool foreign_separators = false;  // some image path uses another platform's separator
  bool skipped_torn_line = false;
};

JournalCheck check_journal(const fs::path& dataset_dir, const fs::path& journal, const ActionCodec& codec) {
  JournalCheck check;
  JournalReader reader(journal, TornTail::skip);
  while (const auto line = reader.next()) {
    ++check.samples;
    if (auto problem = sample_problem(line->value, codec)) {
      check.bad_lines.push_back({line->number, std::move(*problem)});
      continue;
    }
    const std::string image = line->value["image"].get<std::string>();
    const std::string local = platform_frame_path(image);
    if (local != image) check.foreign_separators = true;
    const fs::path frame = dataset_dir / utf8_path(local);
    if (!is_complete_png_file(frame)) {
      if (!check.first_missing_path) check.first_missing_path = frame;
      check.missing_frames.push_back(image);
      check.missing_lines.push_back(line->number);
    }
  }
  check.skipped_torn_line = reader.skipped_torn_tail();
  return check;
}

const std::string KEPT_NOTE = std::string(" Nothing was written; ") + METADATA_PENDING_FILENAME + " was kept.";

// Refuses, before anything is written, a journal whose samples training could not use or whose
// frames are gone beyond what a stop by force explains.
void refuse_unusable_journal(const JournalCheck& check, const fs::path& journal, const fs::path& dataset_dir,
                             const fs::path& keybinds_path) {
  if (!check.bad_lines.empty()) {
    std::string message = path_text(journal) + ": " + std::to_string(check.bad_lines.size()) + " of " +
                          std::to_string(check.samples) + " samples cannot be used for training with the keybinds in " +
                          path_text(keybinds_path) + ".";
    for (std::size_t i = 0; i < check.bad_lines.size() && i < MAX_LISTED_BAD_LINES; ++i) {
      message += " Line " + std::to_string(check.bad_lines[i].number) + ": " + check.bad_lines[i].problem;
    }
    if (check.bad_lines.size() > MAX_LISTED_BAD_LINES) {
      message += " And " + std::to_string(check.bad_lines.size() - MAX_LISTED_BAD_LINES) + " more.";
    }
    throw ValueError(message + KEPT_NOTE);
  }
  const std::size_t missing = check.missing_lines.size();
  const bool none_left = missing > 0 && missing == check.samples;
  if (!none_left && missing <= MAX_UNWRITTEN_FRAMES) return;
  std::string message = std::to_string(missing) + " of " + std::to_string(check.samples) +
                        " samples have no complete frame file (first missing: " +
                        path_text(*check.first_missing_path) + ")";
  const fs::path frames_dir = dataset_dir / FRAMES_DIRNAME;
  std::error_code ignored;
  if (!fs::is_directory(frames_dir, ignored)) message += "; " + path_text(frames_dir) + " does not exist";
  message += none_left ? "; no sample would remain."
                       : "; a recording stopped by force leaves at most " + std::to_string(MAX_UNWRITTEN_FRAMES) +
                             " frames unwritten, so frames were lost or moved.";
  throw ValueError(message + KEPT_NOTE);
}

// The journal without the samples whose frame is missing and without a torn last line, with
// every frame path in this platform's spelling.
void write_checked_journal(const fs::path& journal, const fs::path& checked, const JournalCheck& check) {
  JournalWriter writer(checked);
  JournalReader reader(journal, TornTail::skip);
  std::size_t next_missing = 0;
  while (auto line = reader.next()) {
    if (next_missing < check.missing_lines.size() && check.missing_lines[next_missing] == line->number) {
      ++next_missing;
      continue;
    }
    Json& image = line->value["image"];
    image = platform_frame_path(image.get<std::string>());
    writer.append(line->value);
  }
  writer.close();
}

}  // namespace

fs::path frame_file_path(const fs::path& dataset_dir, const std::string& image) {
  return dataset_dir / utf8_path(platform_frame_path(image));
}

FinalizeMetadataReport finalize_metadata(const FinalizeMetadataOptions& options) {
  const fs::path dataset_dir = resolve_path(options.dataset_dir);
  const fs::path journal = dataset_dir / METADATA_PENDING_FILENAME;
  std::error_code ignored;
  if (!fs::is_regular_file(journal, ignored)) throw FileNotFoundError("missing " + path_text(journal));
  const fs::path keybinds_path = options.keybinds_path ? *options.keybinds_path : default_keybinds_path(dataset_dir);
  if (!fs::is_regular_file(keybinds_path, ignored)) {
    throw FileNotFoundError("keybinds not found at " + path_text(keybinds_path) +
                            "; pass --keybinds path/to/keybinds.json");
  }
  const KeybindList keybinds = load_keybinds_json(keybinds_path, false);

  const JournalCheck check = check_journal(dataset_dir, journal, ActionCodec(keybinds));
  refuse_unusable_journal(check, journal, dataset_dir, keybinds_path);

  FinalizeMetadataReport report;
  report.metadata_path = dataset_dir / METADATA_FILENAME;
  const bool filtered = !check.missing_lines.empty() || check.skipped_torn_line || check.foreign_separators;
  const fs::path checked = dataset_dir / ".metadata_pending.checked.jsonl";
  try {
    if (filtered) write_checked_journal(journal, checked, check);
    report.stats = write_metadata_from_journal(filtered ? checked : journal, report.metadata_path, keybinds,
                                               quality::DatasetQualityConfig{});
  } catch (...) {
    fs::remove(checked, ignored);
    throw;
  }
  fs::remove(checked, ignored);
  report.samples = report.stats.kept_samples;
  report.missing_frames = check.missing_frames;
  report.skipped_torn_line = check.skipped_torn_line;
  quality::write_quality_index(dataset_dir, report.stats);

  const fs::path debug_journal = dataset_dir / MOUSE_DEBUG_PENDING_FILENAME;
  if (is_non_empty_file(debug_journal)) {
    report.mouse_debug_path = dataset_dir / MOUSE_DEBUG_FILENAME;
    write_jsonl_as_pretty_array(debug_journal, *report.mouse_debug_path, true);
    remove_file(debug_journal);
  }
  // Only now does metadata.json hold every sample that has its frame.
  if (!options.keep_pending) remove_file(journal);
  return report;
}

int finalize_metadata_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine command_line(
      "finalize_metadata",
      "Build metadata.json and quality_index.json from metadata_pending.jsonl (after a forced stop of dataset "
      "recording). Training expects metadata.json to be a JSON array, not JSONL \u2014 do not only rename the file.");
  command_line.add_positional("dataset_dir", "Directory that contains metadata_pending.jsonl (and usually frames/).");
  command_line.add_option("--keybinds", "KEYBINDS",
                          "Path to keybinds.json (default: <project>/keybinds.json next to datasets/).");
  command_line.add_flag("--keep-pending", "Keep metadata_pending.jsonl after success (default: delete it).");
  switch (command_line.parse(args, out, err)) {
    case CommandLine::Outcome::help: return 0;
    case CommandLine::Outcome::error: return 2;
    case CommandLine::Outcome::parsed: break;
  }

  FinalizeMetadataOptions options;
  options.dataset_dir = command_line.positional("dataset_dir");
  if (const auto keybinds = command_line.option("--keybinds")) options.keybinds_path = *keybinds;
  options.keep_pending = command_line.flag("--keep-pending");
  try {
    const FinalizeMetadataReport report = finalize_metadata(options);
    if (report.skipped_torn_line) {
      err << "warning: the last line of " << METADATA_PENDING_FILENAME
          << " was cut short when the recording stopped; it was left out\n";
    }
    if (!report.missing_frames.empty()) {
      err << "warning: left out " << report.missing_frames.size()
          << " sample(s) whose frame file is missing or incomplete (still being written when the recording "
             "stopped):";
      for (std::size_t i = 0; i < report.missing_frames.size() && i < 5; ++i) err << " " << report.missing_frames[i];
      if (report.missing_frames.size() > 5) err << " ...";
      err << "\n";
    }
    out << "wrote " << path_text(report.metadata_path) << " (" << report.samples << " samples), "
        << quality::QUALITY_INDEX_FILENAME << "\n";
    return 0;
  } catch (const std::exception& error) {
    err << "error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace ldv::recorder
