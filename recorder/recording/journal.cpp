#include "recorder/recording/journal.h"

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"

namespace ldv::recorder {
namespace {

std::string errno_text(int error) { return error ? std::strerror(error) : "unknown error"; }

}  // namespace

JournalWriter::JournalWriter(const std::filesystem::path& path) : path_(path) {
  errno = 0;
  file_ = std::fopen(path.string().c_str(), "wb");
  if (!file_) {
    throw RuntimeError("Could not open the journal " + path_text(path) + " for writing: " + errno_text(errno));
  }
}

JournalWriter::~JournalWriter() {
  if (file_) std::fclose(file_);
}

void JournalWriter::append(const Json& record) {
  if (!file_) throw RuntimeError("Could not write to the journal " + path_text(path_) + ": it is closed");
  std::string line = to_compact_json(record);
  line += '\n';
  errno = 0;
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  if (written != line.size() || std::fflush(file_) != 0) {
    throw RuntimeError("Could not write to the journal " + path_text(path_) + ": " + errno_text(errno));
  }
  ++lines_;
}

void JournalWriter::close() {
  if (!file_) return;
  std::FILE* file = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(file) != 0) {
    throw RuntimeError("Could not write to the journal " + path_text(path_) + ": " + errno_text(errno));
  }
}

JournalReader::JournalReader(const std::filesystem::path& path, TornTail torn_tail)
    : path_(path), torn_tail_(torn_tail) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("Journal not found: " + path_text(path));
  in_.open(path, std::ios::binary);
  if (!in_) throw RuntimeError("Could not read the journal " + path_text(path));
}

std::optional<JournalLine> JournalReader::next() {
  std::string line;
  while (std::getline(in_, line)) {
    ++line_number_;
    const bool terminated = !in_.eof();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim(line).empty()) continue;
    Json value;
    try {
      value = parse_json(line);
    } catch (const ValueError& error) {
      if (!terminated && torn_tail_ == TornTail::skip) {
        skipped_torn_tail_ = true;
        return std::nullopt;
      }
      throw ValueError(path_text(path_) + ", line " + std::to_string(line_number_) + ": malformed JSON (" +
                       error.what() + ")");
    }
    if (!value.is_object()) {
      throw ValueError(path_text(path_) + ", line " + std::to_string(line_number_) +
                       ": Expected each JSONL line to be an object, got " + python_type_name(value) + ".");
    }
    return JournalLine{line_number_, std::move(value)};
  }
  if (in_.bad()) throw RuntimeError("Could not read the journal " + path_text(path_));
  return std::nullopt;
}


}  // namespace ldv::recorder
