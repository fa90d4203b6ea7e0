#pragma once
// Shared by the live-inference and per-model override tests: temporary directories and the small
// action space most cases play with.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/json.h"
#include "recorder/keybinds.h"
#include "recorder/keybinds_io.h"

namespace ldv::test {

// A fresh directory under the system temporary directory, removed with everything in it.
class InferenceTempDir {
 public:
  InferenceTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ldv-infer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~InferenceTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  InferenceTempDir(const InferenceTempDir&) = delete;
  InferenceTempDir& operator=(const InferenceTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Move: W and A (keyboard), Jump: Space (keyboard tap), Look: mouse motion, Stick: left stick.
inline Json sample_keybinds_json() {
  return parse_json(R"([
    {"section_name": "Move", "keys": [
      {"name": "W", "type": "keyboard", "code": {"vk": 119, "label": "w", "platform": "linux"}},
      {"name": "A", "type": "keyboard", "code": {"vk": 97, "label": "a", "platform": "linux"}}]},
    {"section_name": "Jump", "keys": [
      {"name": "Jump", "type": "keyboard", "code": {"vk": 32, "label": "Key.space", "platform": "linux"},
       "tap_event": true}]},
    {"section_name": "Look", "keys": [{"name": "Mouse", "type": "mouse_delta"}]},
    {"section_name": "Stick", "keys": [{"name": "Left stick", "type": "stick_delta", "stick": "left"}]}
  ])");
}

inline recorder::KeybindList sample_keybinds() { return recorder::deserialize_keybinds(sample_keybinds_json()); }

}  // namespace ldv::test
