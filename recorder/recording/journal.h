#pragma once
// Line journals (".jsonl"): one compact JSON object per line, flushed line by line so that a
// recording killed at any moment leaves every line it wrote; and the reader that turns such a
// journal back into records, streaming, with errors that name the line.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/json.h"

namespace ldv::recorder {

class JournalWriter {
 public:
  // Creates or truncates the file. Failure: RuntimeError
  // "Could not open the journal {path} for writing: {reason}".
  explicit JournalWriter(const std::filesystem::path& path);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Appends to_compact_json(record) and a line break, then flushes to the operating system.
  // Failure (disk full, ...): RuntimeError "Could not write to the journal {path}: {reason}".
  void append(const Json& record);
  // Idempotent; a failing close is reported like a failing write.
  void close();

  const std::filesystem::path& path() const { return path_; }
  std::size_t lines_written() const { return lines_; }

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::size_t lines_ = 0;
};

// One record read back: its 1-based line number and the parsed object.
struct JournalLine {
  std::size_t number = 0;
  Json value;
};

// What to do with a last line that has no line break and does not parse: the trace of a write
// cut short by a kill. Anywhere else a malformed line is an error.
enum class TornTail { fail, skip };

class JournalReader {
 public:
  // Missing file: FileNotFoundError "Journal not found: {path}"; unreadable: RuntimeError.
  explicit JournalReader(const std::filesystem::path& path, TornTail torn_tail = TornTail::fail);

  // The next non-blank line, or nothing at the end. A line that is not JSON: ValueError
  // "{path}, line {n}: malformed JSON ({reason})"; JSON that is not an object: ValueError
  // "{path}, line {n}: Expected each JSONL line to be an object, got {kind}.".
  std::optional<JournalLine> next();

  // Whether a torn last line was skipped (known once next() has given nothing).
  bool skipped_torn_tail() const { return skipped_torn_tail_; }
  std::size_t line_number() const { return line_number_; }

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  TornTail torn_tail_;
  std::size_t line_number_ = 0;
  bool skipped_torn_tail_ = false;
};

}  // namespace ldv::recorder
