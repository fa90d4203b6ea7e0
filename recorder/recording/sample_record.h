#pragma once
// The records a recording writes per frame: the sample record of metadata_pending.jsonl (later
// metadata.json) and the mouse debug row. Members are built in their file order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "recorder/cursor_overlay.h"
#include "recorder/keybinds.h"

namespace ldv::recorder {

inline constexpr int FRAME_SIZE = 224;  // every stored frame is FRAME_SIZE x FRAME_SIZE
inline constexpr const char* FRAMES_DIRNAME = "frames";

// "frame-000042.png"
std::string frame_file_name(std::int64_t frame_id);
// "frames/frame-000042.png" with the platform's separator, as the record's `image` stores it.
std::filesystem::path frame_relative_path(std::int64_t frame_id);

// Each section's `enabled` flag by section name; empty for an empty list.
Json capabilities_snapshot(const KeybindList& keybinds);

// Where the pointer was when the cursor was visible: both known and inside the window, or not.
struct CursorSample {
  std::optional<ScreenPoint> position;
  std::optional<NormalizedPoint> in_window;
};

struct SampleFields {
  std::int64_t frame_id = 0;      // provisional: the kept count when the frame was grabbed
  std::int64_t raw_frame_id = 0;
  double ts = 0.0;                // unrounded seconds from the start of capture to mid-grab
  double dt = 0.0;                // unrounded, not negative
  Json action = Json::object();
  bool ui_active = false;
  Json capabilities = Json::object();  // written only when not empty
  CursorSample cursor;                 // written only when ui_active
};

// {frame_id, raw_frame_id, ts, dt, action, ui_active[, capabilities][, cursor]} with ts and dt
// rounded to 6 decimals; cursor is {x, y, nx, ny} or null when the position or the mapping
// is missing.
Json build_sample_record(const SampleFields& fields);

// The record as written for a kept frame: frame_id and raw_frame_id set, then image,
// quality_tags (sorted, distinct), time_since_prev_kept (rounded, not negative) and action_dt
// (= dt) appended.
Json complete_kept_record(Json record, std::int64_t frame_id, std::int64_t raw_frame_id,
                          const std::filesystem::path& image, const std::vector<std::string>& quality_tags,
                          double time_since_prev_kept);

// {frame_id, raw_frame_id, frame_dt, dx, dy, nx, ny}; frame_dt, nx, ny rounded to 6 decimals.
Json build_mouse_debug_row(std::int64_t frame_id, std::int64_t raw_frame_id, double frame_dt, std::int64_t dx,
                           std::int64_t dy, double nx, double ny);

}  // namespace ldv::recorder
