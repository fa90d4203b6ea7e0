#include "models/v1/training/shards/data_loader.h"

#include <algorithm>
#include <functional>
#include <cmath>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;

const recorder::KeybindList& keybinds_for_dataset(const DatasetKeybinds& keybinds, const fs::path& dir) {
  const auto found = keybinds.find(dataset_key(dir));
  if (found != keybinds.end()) return found->second;
  std::vector<std::string> known;
  for (const auto& [key, list] : keybinds) {
    if (known.size() == 5) break;
    known.push_back(key);
  }
  throw ValueError("No keybinds were provided for dataset " + path_text(dir) + ". Known datasets: " + join(known, ", "));
}

std::int64_t validation_item_count(std::int64_t n, double fraction) {
  if (n <= 0) return 0;
  const double v = std::nearbyint(static_cast<double>(n) * fraction);  // default rounding: ties to even
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, n - 1);
}

bool weights_all_one(const std::vector<double>& weights) {
  return std::all_of(weights.begin(), weights.end(),
                     [](double w) { return std::abs(w - 1.0) <= std::max(1e-5 * std::max(std::abs(w), 1.0), 1e-8); });
}

FeatureBatchLoader::FeatureBatchLoader(Datasets datasets, std::vector<ItemRef> items, SamplingMode mode,
                                       std::int64_t batch_size, std::int64_t num_workers, std::uint64_t seed)
    : datasets_(std::move(datasets)), items_(std::move(items)), mode_(mode), batch_size_(batch_size), rng_(seed) {
  if (batch_size <= 0) throw ValueError("batch_size must be positive, got " + std::to_string(batch_size) + ".");
  if (mode_ == SamplingMode::weighted) {
    std::vector<std::vector<double>> per_dataset;
    for (const auto& dataset : datasets_) per_dataset.push_back(dataset->sample_weights());
    weights_.reserve(items_.size());
    for (const ItemRef& item : items_) weights_.push_back(per_dataset[item.dataset][static_cast<std::size_t>(item.index)]);
  }
  if (num_workers > 0) {
    prefetch_ = static_cast<std::size_t>(num_workers) * 2;
    for (std::int64_t i = 0; i < num_workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  }
}

FeatureBatchLoader::~FeatureBatchLoader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t FeatureBatchLoader::num_batches() const {
  const auto n = items_.size();
  const auto b = static_cast<std::size_t>(batch_size_);
  return (n + b - 1) / b;
}

void FeatureBatchLoader::start_epoch() {
  std::vector<std::size_t> order(items_.size());
  if (mode_ == SamplingMode::weighted && !items_.empty()) {
    std::discrete_distribution<std::size_t> draw(weights_.begin(), weights_.end());
    for (auto& slot : order) slot = draw(rng_);
  } else {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (mode_ == SamplingMode::shuffle) {
      // Fisher-Yates with an explicit draw, so an order depends only on the seed.
      for (std::size_t i = order.size(); i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(order[i - 1], order[pick(rng_)]);
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    order_ = std::move(order);
    ++generation_;
    next_batch_ = 0;
    next_task_ = 0;
    batches_in_epoch_ = num_batches();
    done_.clear();
    started_ = true;
  }
  work_ready_.notify_all();
}

TrainingBatch FeatureBatchLoader::assemble(std::size_t batch) const {
  const std::size_t first = batch * static_cast<std::size_t>(batch_size_);
  const std::size_t last = std::min(order_.size(), first + static_cast<std::size_t>(batch_size_));
  std::vector<ItemRef> refs;
  for (std::size_t i = first; i < last; ++i) refs.push_back(items_[order_[i]]);
  return assemble_items(refs);
}

TrainingBatch FeatureBatchLoader::assemble_items(const std::vector<ItemRef>& refs) const {
  // Every data set of one loader shares the keybinds and settings, so any of them lays out the batch.
  TrainingBatch out = datasets_[refs.front().dataset]->allocate(static_cast<std::int64_t>(refs.size()));
  for (std::size_t i = 0; i < refs.size(); ++i) {
    datasets_[refs[i].dataset]->write_item(refs[i].index, out, static_cast<std::int64_t>(i));
  }
  return out;
}

void FeatureBatchLoader::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] {
      return stopping_ || (started_ && next_task_ < batches_in_epoch_ && next_task_ < next_batch_ + prefetch_);
    });
    if (stopping_) return;
    const std::size_t batch = next_task_++;
    const std::uint64_t generation = generation_;
    // The order changes only between epochs, under the lock: take this batch's items now.
    const std::size_t first = batch * static_cast<std::size_t>(batch_size_);
    const std::size_t last = std::min(order_.size(), first + static_cast<std::size_t>(batch_size_));
    std::vector<ItemRef> refs;
    for (std::size_t i = first; i < last; ++i) refs.push_back(items_[order_[i]]);
    lock.unlock();
    Slot slot;
    try {
      slot.batch = assemble_items(refs);
    } catch (...) {
      slot.error = std::current_exception();
    }
    lock.lock();
    if (generation == generation_) {  // a batch of an abandoned epoch is dropped
      done_[batch] = std::move(slot);
      batch_ready_.notify_all();
    }
  }
}

std::optional<TrainingBatch> FeatureBatchLoader::next() {
  if (!started_) start_epoch();
  if (workers_.empty()) {
    if (next_batch_ >= batches_in_epoch_) return std::nullopt;
    return assemble(next_batch_++);
  }
  std::unique_lock lock(mutex_);
  if (next_batch_ >= batches_in_epoch_) return std::nullopt;
  const std::size_t wanted = next_batch_;
  batch_ready_.wait(lock, [&] { return done_.count(wanted) > 0; });
  Slot slot = std::move(done_.at(wanted));
  done_.erase(wanted);
  ++next_batch_;
  lock.unlock();
  work_ready_.notify_all();
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(slot.batch);
}

namespace {

using Datasets = FeatureBatchLoader::Datasets;

Datasets open_datasets(const std::vector<fs::path>& dirs,
                       const std::function<const recorder::KeybindList&(const fs::path&)>& keybinds_of,
                       const LoaderSettings& settings) {
  Datasets datasets;
  for (const auto& dir : dirs) {
    datasets.push_back(std::make_shared<const ShardedFeatureSequenceDataset>(
        dir, keybinds_of(dir), settings.context_len, settings.use_temporal_features, settings.use_motion_features,
        settings.action_target_offset, settings.mouse_norm_abs_max_x, settings.mouse_norm_abs_max_y));
  }
  return datasets;
}

std::unique_ptr<FeatureBatchLoader> make_loader(const Datasets& datasets, std::vector<ItemRef> items,
                                                const LoaderSettings& settings, bool allow_weighting,
                                                std::uint64_t seed) {
  SamplingMode mode = SamplingMode::shuffle;
  if (allow_weighting && settings.balance_samples) {
    std::vector<std::vector<double>> per_dataset;
    for (const auto& dataset : datasets) per_dataset.push_back(dataset->sample_weights());
    std::vector<double> weights;
    for (const ItemRef& item : items) weights.push_back(per_dataset[item.dataset][static_cast<std::size_t>(item.index)]);
    if (!weights_all_one(weights)) mode = SamplingMode::weighted;
  }
  return std::make_unique<FeatureBatchLoader>(datasets, std::move(items), mode, settings.batch_size,
                                              settings.num_workers, seed);
}

std::unique_ptr<FeatureBatchLoader> build_single(const std::vector<fs::path>& dirs,
                                                 const std::function<const recorder::KeybindList&(const fs::path&)>& of,
                                                 const LoaderSettings& settings) {
  const Datasets datasets = open_datasets(dirs, of, settings);
  std::vector<ItemRef> items;
  for (std::size_t d = 0; d < datasets.size(); ++d) {
    for (std::int64_t i = 0; i < datasets[d]->size(); ++i) items.push_back({d, i});
  }
  return make_loader(datasets, std::move(items), settings, true, settings.seed);
}

TrainValLoaders build_split(const std::vector<fs::path>& dirs,
                            const std::function<const recorder::KeybindList&(const fs::path&)>& of,
                            const LoaderSettings& settings, double fraction) {
  TrainValLoaders loaders;
  if (fraction <= 0.0) {
    loaders.train = build_single(dirs, of, settings);
    return loaders;
  }
  const Datasets datasets = open_datasets(dirs, of, settings);
  std::vector<ItemRef> train;
  std::vector<ItemRef> val;
  for (std::size_t d = 0; d < datasets.size(); ++d) {
    const std::int64_t n = datasets[d]->size();
    if (n == 0) continue;
    const std::int64_t v = validation_item_count(n, fraction);
    for (std::int64_t i = 0; i < n - v; ++i) train.push_back({d, i});
    for (std::int64_t i = n - v; i < n; ++i) val.push_back({d, i});
  }
  if (train.empty()) throw ValueError("Train/val split produced no training samples.");
  loaders.train = make_loader(datasets, std::move(train), settings, true, settings.seed);
  if (!val.empty()) {
    loaders.val = std::make_unique<FeatureBatchLoader>(datasets, std::move(val), SamplingMode::sequential,
                                                       settings.batch_size, settings.num_workers, settings.seed + 1);
  }
  return loaders;
}

}  // namespace

std::unique_ptr<FeatureBatchLoader> make_dataloader(const std::vector<fs::path>& dataset_dirs,
                                                    const DatasetKeybinds& keybinds, const LoaderSettings& settings) {
  return build_single(dataset_dirs, [&](const fs::path& dir) -> const auto& { return keybinds_for_dataset(keybinds, dir); },
                      settings);
}

std::unique_ptr<FeatureBatchLoader> make_dataloader(const std::vector<fs::path>& dataset_dirs,
                                                    const recorder::KeybindList& keybinds,
                                                    const LoaderSettings& settings) {
  return build_single(dataset_dirs, [&](const fs::path&) -> const auto& { return keybinds; }, settings);
}

TrainValLoaders make_train_val_dataloaders(const std::vector<fs::path>& dataset_dirs, const DatasetKeybinds& keybinds,
                                           const LoaderSettings& settings, double validation_fraction) {
  return build_split(dataset_dirs, [&](const fs::path& dir) -> const auto& { return keybinds_for_dataset(keybinds, dir); },
                     settings, validation_fraction);
}

TrainValLoaders make_train_val_dataloaders(const std::vector<fs::path>& dataset_dirs,
                                           const recorder::KeybindList& keybinds, const LoaderSettings& settings,
                                           double validation_fraction) {
  return build_split(dataset_dirs, [&](const fs::path&) -> const auto& { return keybinds; }, settings,
                     validation_fraction);
}

}  // namespace ldv::models::v1
