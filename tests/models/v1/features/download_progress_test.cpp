#include <gtest/gtest.h>

#include "models/v1/features/download_progress.h"

namespace ldv::models::v1 {
namespace {

TEST(DownloadProgress, FormatsByteCounts) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases{
      {std::nullopt, "unknown size"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {12897485, "12.3 MB"},
      {90596966, "86.4 MB"},
      {std::uint64_t{3} << 30, "3.0 GB"},
      {std::uint64_t{2048} << 30, "2048.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_count(bytes), text);
}

TEST(DownloadProgress, LinesShowPercentOnlyForAKnownTotal) {
  EXPECT_EQ(download_progress_line("model.safetensors", 45298482, 90596966),
            "[download] model.safetensors: 49% (43.2 MB / 86.4 MB).");
  EXPECT_EQ(download_progress_line("model.safetensors", 90596965, 90596966),
            "[download] model.safetensors: 99% (86.4 MB / 86.4 MB).");
  EXPECT_EQ(download_progress_line("f", 2048, std::nullopt), "[download] f: 2.0 KB downloaded.");
  EXPECT_EQ(download_progress_line("f", 10, 0), "[download] f: 10 B downloaded.");
}

// A reporter driven by a hand-set clock.
struct Recorder {
  double now = 100.0;
  std::vector<std::string> lines;
  StatusCallback sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  DownloadProgress::Clock clock() {
    return [this] { return now; };
  }
};

TEST(DownloadProgress, ReportsAtStartAtMostOncePerSecondAndAtTheEnd) {
  Recorder r;
  {
    DownloadProgress progress(r.sink(), std::nullopt, 0, "model.safetensors", r.clock());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"[download] model.safetensors: 0 B downloaded."}));
    for (int step = 0; step < 30; ++step) {  // 3 seconds in 0.1 s steps, 1 KB each
      r.now += 0.1;
      progress.update(1024);
    }
    EXPECT_LE(r.lines.size(), 4u);
    EXPECT_GE(r.lines.size(), 3u);
    progress.close();
    progress.close();  // closing twice reports once
  }  // nor does the destructor report again
  EXPECT_EQ(r.lines.back(), "[download] model.safetensors: 30.0 KB downloaded.");
  EXPECT_LE(r.lines.size(), 5u);
}

TEST(DownloadProgress, ResumedTransfersStartFromTheBytesAlreadyPresent) {
  Recorder r;
  DownloadProgress progress(r.sink(), 4096, 1024, "", r.clock());
  r.now += 1.0;
  progress.update(1024);
  progress.close();
  EXPECT_EQ(r.lines, (std::vector<std::string>{"[download] file: 25% (1.0 KB / 4.0 KB).",
                                               "[download] file: 50% (2.0 KB / 4.0 KB).",
                                               "[download] file: 50% (2.0 KB / 4.0 KB)."}));
}

}  // namespace
}  // namespace ldv::models::v1
