#include "recorder/recording/sample_record.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "recorder/action_codec.h"

namespace ldv::recorder {

std::string frame_file_name(std::int64_t frame_id) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(frame_id));
  return name;
}

std::filesystem::path frame_relative_path(std::int64_t frame_id) {
  return std::filesystem::path(FRAMES_DIRNAME) / frame_file_name(frame_id);
}

Json capabilities_snapshot(const KeybindList& keybinds) {
  Json snapshot = Json::object();
  for (const KeybindSection& section : keybinds) snapshot[section.section_name] = section.enabled;
  return snapshot;
}

Json build_sample_record(const SampleFields& fields) {
  Json record = Json::object();
  record["frame_id"] = fields.frame_id;
  record["raw_frame_id"] = fields.raw_frame_id;
  record["ts"] = round_to_6_decimals(fields.ts);
  record["dt"] = round_to_6_decimals(std::max(0.0, fields.dt));
  record["action"] = fields.action;
  record["ui_active"] = fields.ui_active;
  if (!fields.capabilities.empty()) record["capabilities"] = fields.capabilities;
  if (fields.ui_active) {
    const CursorSample& cursor = fields.cursor;
    if (cursor.position && cursor.in_window) {
      record["cursor"] = Json{{"x", cursor.position->x},
                              {"y", cursor.position->y},
                              {"nx", round_to_6_decimals(cursor.in_window->x)},
                              {"ny", round_to_6_decimals(cursor.in_window->y)}};
    } else {
      record["cursor"] = nullptr;
    }
  }
  return record;
}

Json complete_kept_record(Json record, std::int64_t frame_id, std::int64_t raw_frame_id,
                          const std::filesystem::path& image, const std::vector<std::string>& quality_tags,
                          double time_since_prev_kept) {
  record["frame_id"] = frame_id;
  record["raw_frame_id"] = raw_frame_id;
  record["image"] = image.string();
  const std::set<std::string> tags(quality_tags.begin(), quality_tags.end());  // byte order = code-point order
  record["quality_tags"] = Json(std::vector<std::string>(tags.begin(), tags.end()));
  record["time_since_prev_kept"] = round_to_6_decimals(std::max(0.0, time_since_prev_kept));
  const Json dt = record.contains("dt") ? record["dt"] : Json(0.0);
  record["action_dt"] = dt;
  return record;
}

Json build_mouse_debug_row(std::int64_t frame_id, std::int64_t raw_frame_id, double frame_dt, std::int64_t dx,
                           std::int64_t dy, double nx, double ny) {
  return Json{{"frame_id", frame_id},
              {"raw_frame_id", raw_frame_id},
              {"frame_dt", round_to_6_decimals(frame_dt)},
              {"dx", dx},
              {"dy", dy},
              {"nx", round_to_6_decimals(nx)},
              {"ny", round_to_6_decimals(ny)}};
}

}  // namespace ldv::recorder
