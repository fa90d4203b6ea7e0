// The evaluation report as one HTML file that opens anywhere, offline: styles and charts are
// inline, nothing is fetched and nothing runs.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "models/v1/evaluation/evaluation_report.h"

namespace ldv::models::v1 {
namespace {

std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Json field(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object.at(key) : Json(nullptr);
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string number(const Json& value, int decimals = 3) {
  if (!value.is_number()) return "&#8212;";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value.get<double>());
  return buffer;
}

std::string percent(const Json& value) {
  if (!value.is_number()) return "&#8212;";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f%%", value.get<double>() * 100.0);
  return buffer;
}

std::string px(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

constexpr const char* STYLE = R"(
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
       background: #f6f7f9; color: #1f2933; margin: 0; padding: 24px 32px; line-height: 1.4; }
h1 { font-size: 22px; margin: 0 0 4px 0; }
h2 { font-size: 16px; margin: 28px 0 10px 0; color: #243b53; }
.meta { color: #52606d; font-size: 13px; margin: 2px 0; word-break: break-all; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; margin-top: 18px; }
.card { background: #ffffff; border: 1px solid #d9e2ec; border-radius: 8px; padding: 10px 16px; min-width: 120px; }
.card .label { font-size: 12px; color: #627d98; text-transform: uppercase; letter-spacing: 0.04em; }
.card .value { font-size: 22px; font-weight: 600; margin-top: 2px; }
table { border-collapse: collapse; background: #ffffff; border: 1px solid #d9e2ec; font-size: 13px; }
th, td { padding: 5px 12px; border-bottom: 1px solid #e4e7eb; text-align: right; white-space: nowrap; }
th { background: #f0f4f8; color: #334e68; font-weight: 600; white-space: nowrap; }
th.text { text-align: left; }
p { font-size: 14px; }
th:first-child, td:first-child, td.text { text-align: left; }
tr:last-child td { border-bottom: none; }
.panel { background: #ffffff; border: 1px solid #d9e2ec; border-radius: 8px; padding: 12px; display: inline-block; }
.note { color: #627d98; font-size: 12px; margin-top: 6px; }
svg text { font-family: inherit; }
)";

void key_table(std::ostringstream& out, const Json& keys) {
  out << "<table aria-label=\"Per-key metrics\">\n<tr><th>Key</th><th class=\"text\">Type</th><th>Threshold</th><th>Precision</th>"
         "<th>Recall</th><th>F1</th><th>Support</th><th>Predicted</th></tr>\n";
  for (const Json& key : keys) {
    out << "<tr><td>" << escape(text_of(field(key, "section"))) << " / " << escape(text_of(field(key, "key")))
        << "</td><td class=\"text\">" << escape(text_of(field(key, "type"))) << "</td><td>"
        << number(field(key, "threshold")) << "</td><td>" << number(field(key, "precision")) << "</td><td>"
        << number(field(key, "recall")) << "</td><td><b>" << number(field(key, "f1")) << "</b></td><td>"
        << text_of(field(key, "support")) << "</td><td>" << text_of(field(key, "predicted")) << "</td></tr>\n";
  }
  out << "</table>\n";
}

void f1_chart(std::ostringstream& out, const Json& keys) {
  const int label_w = 190, bar_w = 560, row_h = 24, top = 26;
  const int height = top + static_cast<int>(keys.size()) * row_h + 12;
  const int width = label_w + bar_w + 60;
  out << "<div class=\"panel\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" role=\"img\" aria-label=\"F1 per key\">\n";
  for (int tick = 0; tick <= 4; ++tick) {
    const double x = label_w + bar_w * tick / 4.0;
    out << "<line x1=\"" << px(x) << "\" y1=\"" << top - 6 << "\" x2=\"" << px(x) << "\" y2=\"" << height - 10
        << "\" stroke=\"#e4e7eb\"/>"
        << "<text x=\"" << px(x) << "\" y=\"" << top - 10 << "\" font-size=\"11\" fill=\"#627d98\" text-anchor=\"middle\">"
        << number(tick / 4.0, 2) << "</text>\n";
  }
  int row = 0;
  for (const Json& key : keys) {
    const int y = top + row * row_h;
    const std::string name = text_of(field(key, "section")) + " / " + text_of(field(key, "key"));
    out << "<text x=\"" << label_w - 8 << "\" y=\"" << y + 15 << "\" font-size=\"12\" fill=\"#243b53\" "
        << "text-anchor=\"end\">" << escape(name) << "</text>";
    const Json f1 = field(key, "f1");
    if (f1.is_number()) {
      const double w = std::clamp(f1.get<double>(), 0.0, 1.0) * bar_w;
      out << "<rect x=\"" << label_w << "\" y=\"" << y + 4 << "\" width=\"" << px(std::max(w, 1.0))
          << "\" height=\"14\" rx=\"2\" fill=\"#3e7cb1\"/>"
          << "<text x=\"" << px(label_w + w + 6) << "\" y=\"" << y + 15 << "\" font-size=\"12\" fill=\"#243b53\">"
          << number(f1) << "</text>\n";
    } else {
      out << "<text x=\"" << label_w + 6 << "\" y=\"" << y + 15 << "\" font-size=\"12\" fill=\"#9aa5b1\">"
          << "no recorded or predicted presses</text>\n";
    }
    ++row;
  }
  out << "</svg></div>\n";
}

void analog_table(std::ostringstream& out, const Json& analog) {
  out << "<table aria-label=\"Analog sections\">\n<tr><th>Section</th><th class=\"text\">Unit</th><th>Moving rec.</th>"
         "<th>Moving pred.</th><th>Move prec.</th><th>Move recall</th><th>MAE x</th><th>MAE y</th>"
         "<th>MAE</th><th>MAE moving</th><th>Direction</th></tr>\n";
  for (const Json& section : analog) {
    out << "<tr><td>" << escape(text_of(field(section, "section"))) << "</td><td class=\"text\">"
        << escape(text_of(field(section, "unit"))) << "</td><td>" << text_of(field(section, "recorded_moving"))
        << "</td><td>" << text_of(field(section, "predicted_moving")) << "</td><td>"
        << number(field(section, "move_precision")) << "</td><td>" << number(field(section, "move_recall"))
        << "</td><td>" << number(field(section, "mae_x")) << "</td><td>" << number(field(section, "mae_y"))
        << "</td><td>" << number(field(section, "mae")) << "</td><td>" << number(field(section, "mae_moving"))
        << "</td><td>" << percent(field(section, "direction_agreement")) << " <span class=\"note\">("
        << text_of(field(section, "direction_frames")) << " frames)</span></td></tr>\n";
  }
  out << "</table>\n";
}

// Runs of '1' as rectangles: far fewer elements than one per frame.
void strip(std::ostringstream& out, const std::string& bits, double x0, double frame_w, int y, int h,
           const char* colour) {
  std::size_t i = 0;
  while (i < bits.size()) {
    if (bits[i] != '1') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < bits.size() && bits[end] == '1') ++end;
    out << "<rect x=\"" << px(x0 + static_cast<double>(i) * frame_w) << "\" y=\"" << y << "\" width=\""
        << px(std::max(1.0, static_cast<double>(end - i) * frame_w)) << "\" height=\"" << h << "\" fill=\"" << colour
        << "\"/>";
    i = end;
  }
}

void timeline_chart(std::ostringstream& out, const Json& timeline) {
  const Json rows = field(timeline, "rows");
  const auto frames = field(timeline, "frames").is_number_integer() ? field(timeline, "frames").get<long long>() : 0;
  if (!rows.is_array() || rows.empty() || frames <= 0) {
    out << "<p class=\"note\">No frames to show.</p>\n";
    return;
  }
  const long long first = field(timeline, "first_frame").is_number_integer() ? field(timeline, "first_frame").get<long long>() : 0;
  const int label_w = 190, plot_w = 800, row_h = 30, top = 34, strip_h = 10;
  const double frame_w = static_cast<double>(plot_w) / static_cast<double>(frames);
  const int height = top + static_cast<int>(rows.size()) * row_h + 24;
  const int width = label_w + plot_w + 20;
  out << "<div class=\"panel\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" role=\"img\" aria-label=\"Recorded and predicted keys per frame\">\n";
  // Legend.
  out << "<rect x=\"" << label_w << "\" y=\"6\" width=\"14\" height=\"10\" fill=\"#3e7cb1\"/>"
      << "<text x=\"" << label_w + 20 << "\" y=\"15\" font-size=\"12\" fill=\"#243b53\">recorded</text>"
      << "<rect x=\"" << label_w + 100 << "\" y=\"6\" width=\"14\" height=\"10\" fill=\"#e07b39\"/>"
      << "<text x=\"" << label_w + 120 << "\" y=\"15\" font-size=\"12\" fill=\"#243b53\">predicted</text>\n";
  int r = 0;
  for (const Json& row : rows) {
    const int y = top + r * row_h;
    const std::string name = text_of(field(row, "section")) + " / " + text_of(field(row, "key"));
    out << "<rect x=\"" << label_w << "\" y=\"" << y << "\" width=\"" << plot_w << "\" height=\"" << 2 * strip_h + 2
        << "\" fill=\"#f0f4f8\"/>";
    out << "<text x=\"" << label_w - 8 << "\" y=\"" << y + 15 << "\" font-size=\"12\" fill=\"#243b53\" "
        << "text-anchor=\"end\">" << escape(name) << "</text>";
    strip(out, text_of(field(row, "recorded")), label_w, frame_w, y, strip_h, "#3e7cb1");
    strip(out, text_of(field(row, "predicted")), label_w, frame_w, y + strip_h + 2, strip_h, "#e07b39");
    out << "\n";
    ++r;
  }
  // Frame axis: a tick under the first frame, every 50th and the last one.
  const int axis_y = top + static_cast<int>(rows.size()) * row_h;
  const Json indices = field(timeline, "frame_indices");
  const auto frame_label = [&](long long at) -> long long {
    const auto i = static_cast<std::size_t>(at);
    return indices.is_array() && i < indices.size() && indices[i].is_number_integer() ? indices[i].get<long long>()
                                                                                      : first + at;
  };
  std::vector<long long> ticks;
  for (long long i = 0; i < frames; i += 50) ticks.push_back(i);
  if (frames - 1 - ticks.back() >= 15) ticks.push_back(frames - 1);
  for (const long long at : ticks) {
    const double x = label_w + (static_cast<double>(at) + 0.5) * frame_w;
    out << "<line x1=\"" << px(x) << "\" y1=\"" << axis_y - 6 << "\" x2=\"" << px(x) << "\" y2=\"" << axis_y - 2
        << "\" stroke=\"#9aa5b1\"/><text x=\"" << px(x) << "\" y=\"" << axis_y + 10
        << "\" font-size=\"11\" fill=\"#627d98\" text-anchor=\"middle\">" << frame_label(at) << "</text>";
  }
  out << "\n</svg></div>\n";
}

}  // namespace

std::string report_to_html(const Json& report) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>Model evaluation</title>\n<style>" << STYLE << "</style>\n</head>\n<body>\n";
  out << "<h1>Model evaluation</h1>\n";
  if (const Json model = field(report, "model"); model.is_string()) {
    out << "<p class=\"meta\">Model: " << escape(model.get<std::string>()) << "</p>\n";
  }
  if (const Json datasets = field(report, "datasets"); datasets.is_array()) {
    for (const Json& dataset : datasets) {
      const std::string scope = text_of(field(dataset, "scope")) == "validation" ? "validation tail" : "all frames";
      out << "<p class=\"meta\">Dataset: " << escape(text_of(field(dataset, "dir"))) << " &#8212; " << scope << ", "
          << text_of(field(dataset, "evaluated")) << " frames</p>\n";
    }
  }

  const Json binary = field(report, "binary");
  const Json noop = field(report, "noop");
  out << "<div class=\"cards\">\n";
  const auto card = [&](const std::string& label, const std::string& value) {
    out << "<div class=\"card\"><div class=\"label\">" << label << "</div><div class=\"value\">" << value
        << "</div></div>\n";
  };
  card("Frames", text_of(field(report, "frames")));
  card("Micro F1", number(field(binary, "micro_f1")));
  card("Macro F1", number(field(binary, "macro_f1")));
  card("No-op recorded", percent(field(noop, "recorded_rate")));
  card("No-op predicted", percent(field(noop, "predicted_rate")));
  out << "</div>\n";

  const Json keys = field(report, "keys");
  if (keys.is_array() && !keys.empty()) {
    out << "<h2>Keys</h2>\n";
    key_table(out, keys);
    out << "<h2>F1 per key</h2>\n";
    f1_chart(out, keys);
    out << "<p class=\"note\">A key is pressed when its probability reaches its calibrated threshold, as in live "
           "play.</p>\n";
  }

  out << "<h2>Idle frames</h2>\n<p>Frames with no key held and no analog motion: recorded "
      << percent(field(noop, "recorded_rate")) << " (" << text_of(field(noop, "recorded")) << "), predicted "
      << percent(field(noop, "predicted_rate")) << " (" << text_of(field(noop, "predicted"))
      << "); the two agree on " << percent(field(noop, "agreement")) << " of frames.</p>\n";

  const Json analog = field(report, "analog");
  if (analog.is_array() && !analog.empty()) {
    out << "<h2>Analog motion</h2>\n";
    analog_table(out, analog);
    out << "<p class=\"note\">Mouse errors in pixels per frame; stick errors in stick units. Directions agree when "
           "the predicted motion points within 90&#176; of the recorded one (frames where both move). Timeline rows "
           "of analog sections show the frames with motion.</p>\n";
  }

  const Json timeline = field(report, "timeline");
  out << "<h2>Timeline</h2>\n";
  if (field(timeline, "dataset").is_string()) {
    out << "<p class=\"meta\">" << escape(text_of(field(timeline, "dataset"))) << ", frames "
        << text_of(field(timeline, "first_frame")) << " to " << text_of(field(timeline, "last_frame")) << "</p>\n";
  }
  timeline_chart(out, timeline);
  out << "</body>\n</html>\n";
  return out.str();
}

}  // namespace ldv::models::v1
