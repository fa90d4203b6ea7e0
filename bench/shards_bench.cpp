// Training data throughput: shard building in frames/s (with the frozen backbone, and with a
// stand-in feature function to show the cost of everything around it), and training windows/s
// from the loaders with and without background workers.
//
//   ldv_shards_bench [--frames N] [--threads N] [--context N] [--batch N] [--skip-backbone]
//
// The backbone runs on random weights of the real layout (speed does not depend on the values).
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "common/json.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "models/v1/features/model_fetch.h"
#include "models/v1/features/torch_runtime.h"
#include "models/v1/features/vit_backbone.h"
#include "models/v1/training/shards/data_loader.h"
#include "models/v1/training/shards/shard_builder.h"
#include "recorder/image/codec.h"

namespace fs = std::filesystem;
using namespace ldv::models::v1;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A recording-like dataset: 224 x 224 PNG frames of a moving gradient, with quality fields.
void write_dataset(const fs::path& dir, int frames) {
  fs::create_directories(dir / "frames");
  ldv::Json samples = ldv::Json::array();
  std::mt19937 rng(1);
  for (int i = 0; i < frames; ++i) {
    ldv::image::Image picture(224, 224, ldv::image::PixelMode::Rgb);
    std::uint8_t* data = picture.data();
    for (int y = 0; y < 224; ++y) {
      for (int x = 0; x < 224; ++x) {
        data[(y * 224 + x) * 3 + 0] = static_cast<std::uint8_t>(x + i * 3);
        data[(y * 224 + x) * 3 + 1] = static_cast<std::uint8_t>(y);
        data[(y * 224 + x) * 3 + 2] = static_cast<std::uint8_t>(rng() & 0xff);
      }
    }
    const std::string name = "frames/" + std::to_string(i) + ".png";
    ldv::image::save_png(dir / name, picture);
    samples.push_back({{"image", name},
                       {"action", {{"Move", {i % 3 == 0, 0}}, {"Aim", {{"dx_raw", i % 7}, {"dy_raw", 0}}}}},
                       {"dt", 0.1},
                       {"sequence_id", i / 500},
                       {"time_since_prev_kept", 0.1},
                       {"sample_weight", 1.0 + (i % 5 == 0)}});
  }
  ldv::write_json_file(dir / "metadata.json", samples);
}

double loader_windows_per_second(const fs::path& dataset, std::int64_t context, std::int64_t batch, int workers,
                                 int batches) {
  LoaderSettings settings;
  settings.context_len = context;
  settings.batch_size = batch;
  settings.num_workers = workers;
  auto loader = make_dataloader({dataset}, ldv::bench::move_and_aim_keybinds(), settings);
  loader->start_epoch();
  (void)loader->next();  // warm the page cache and the workers
  const auto start = std::chrono::steady_clock::now();
  std::int64_t windows = 0;
  for (int i = 0; i < batches; ++i) {
    auto next = loader->next();
    if (!next) {
      loader->start_epoch();
      next = loader->next();
    }
    windows += next->features.size(0);
  }
  return static_cast<double>(windows) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  ldv::models::v1::ensure_passive_omp_wait(argv);
  int frames = 600;
  int threads = 2;
  std::int64_t context = 16;
  std::int64_t batch = 32;
  bool backbone = true;
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(next());
    else if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(next());
    else if (!std::strcmp(argv[i], "--context")) context = std::atoll(next());
    else if (!std::strcmp(argv[i], "--batch")) batch = std::atoll(next());
    else if (!std::strcmp(argv[i], "--skip-backbone")) backbone = false;
  }
  prepare_torch_runtime();
  at::set_num_threads(threads);
  const fs::path root = fs::temp_directory_path() / ("ldv_shards_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path dataset = root / "dataset";
  std::printf("dataset: %d frames of 224x224, %d threads\n", frames, threads);
  write_dataset(dataset, frames);

  // Everything but the backbone: frame decoding, motion statistics, targets, array writes.
  BuildShardsOptions options;
  options.batch_size = 32;
  options.status = [](const std::string&) {};
  options.features = [](const std::vector<ldv::image::Image>& images) {
    return at::zeros({static_cast<std::int64_t>(images.size()), FEATURE_DIM});
  };
  auto start = std::chrono::steady_clock::now();
  build_feature_shards(dataset, ldv::bench::move_and_aim_keybinds(), std::nullopt, options);
  const double stand_in = seconds_since(start);
  std::printf("shard building, stand-in features: %.0f frames/s (%.2f ms/frame)\n", frames / stand_in,
              stand_in * 1e3 / frames);

  if (backbone) {
    ldv::bench::write_random_backbone_files(root);
    FrozenFeatureExtractor extractor(FeatureModelFiles{root / "config.json", root / "model.safetensors"});
    options.batch_size = 8;
    options.features = [&](const std::vector<ldv::image::Image>& images) {
      std::vector<at::Tensor> inputs;
      for (const auto& image : images) inputs.push_back(extractor.transforms(image));
      return extractor(at::stack(inputs));
    };
    const int backbone_frames = std::min(frames, 160);
    const fs::path small = root / "small";
    write_dataset(small, backbone_frames);
    start = std::chrono::steady_clock::now();
    build_feature_shards(small, ldv::bench::move_and_aim_keybinds(), std::nullopt, options);
    const double real = seconds_since(start);
    std::printf("shard building, backbone (batch 8): %.1f frames/s (%.1f ms/frame, %d frames)\n",
                backbone_frames / real, real * 1e3 / backbone_frames, backbone_frames);
  }

  const int batches = std::max(8, frames / static_cast<int>(batch));
  for (int workers : {0, 1, 2}) {
    std::printf("loader, context %lld, batch %lld, %d workers: %.0f windows/s\n", static_cast<long long>(context),
                static_cast<long long>(batch), workers, loader_windows_per_second(dataset, context, batch, workers, batches));
  }
  fs::remove_all(root);
  return 0;
}
