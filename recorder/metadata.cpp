#include "recorder/metadata.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/command_line.h"
#include "recorder/recording/journal.h"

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

// The journal's samples whose frame file is complete. When every line passes, nothing is
// written and the journal itself is used; otherwise the passing lines go to `checked`.
struct CheckedJournal {
  bool filtered = false;
  std::vector<std::string> missing_frames;
  bool skipped_torn_line = false;
};

CheckedJournal check_journal(const fs::path& dataset_dir, const fs::path& journal, const fs::path& checked) {
  CheckedJournal result;
  std::vector<std::size_t> missing_lines;
  {
    JournalReader reader(journal, TornTail::skip);
    while (const auto line = reader.next()) {
      const Json* image = line->value.contains("image") ? &line->value["image"] : nullptr;
      if (image && image->is_string() && !is_complete_png_file(dataset_dir / image->get<std::string>())) {
        result.missing_frames.push_back(image->get<std::string>());
        missing_lines.push_back(line->number);
      }
    }
    result.skipped_torn_line = reader.skipped_torn_tail();
  }
  if (result.missing_frames.empty() && !result.skipped_torn_line) return result;

  result.filtered = true;
  JournalWriter writer(checked);
  JournalReader reader(journal, TornTail::skip);
  std::size_t next_missing = 0;
  while (const auto line = reader.next()) {
    if (next_missing < missing_lines.size() && missing_lines[next_missing] == line->number) {
      ++next_missing;
      continue;
    }
    writer.append(line->value);
  }
  writer.close();
  return result;
}

}  // namespace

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

  FinalizeMetadataReport report;
  const fs::path checked = dataset_dir / ".metadata_pending.checked.jsonl";
  CheckedJournal check;
  try {
    check = check_journal(dataset_dir, journal, checked);
    report.metadata_path = dataset_dir / METADATA_FILENAME;
    report.stats = write_metadata_from_journal(check.filtered ? checked : journal, report.metadata_path, keybinds,
                                               quality::DatasetQualityConfig{});
  } catch (...) {
    fs::remove(checked, ignored);
    throw;
  }
  fs::remove(checked, ignored);
  report.samples = report.stats.kept_samples;
  report.missing_frames = std::move(check.missing_frames);
  report.skipped_torn_line = check.skipped_torn_line;
  quality::write_quality_index(dataset_dir, report.stats);

  const fs::path debug_journal = dataset_dir / MOUSE_DEBUG_PENDING_FILENAME;
  if (is_non_empty_file(debug_journal)) {
    report.mouse_debug_path = dataset_dir / MOUSE_DEBUG_FILENAME;
    write_jsonl_as_pretty_array(debug_journal, *report.mouse_debug_path, true);
    remove_file(debug_journal);
  }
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
