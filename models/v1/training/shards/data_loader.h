#pragma once
// Batches of training windows drawn from one or more datasets: shuffled or weighted by the frames'
// sample weights, assembled ahead of time by background workers when asked to.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "models/v1/training/shards/feature_sequence_dataset.h"
#include "models/v1/training/shards/shard_builder.h"

namespace ldv::models::v1 {

// The keybind list registered for a dataset directory; ValueError "No keybinds were provided for
// dataset {dir}. Known datasets: {known}" when there is none.
const recorder::KeybindList& keybinds_for_dataset(const DatasetKeybinds& keybinds, const std::filesystem::path& dir);

struct ItemRef {
  std::size_t dataset = 0;
  std::int64_t index = 0;
};

enum class SamplingMode {
  sequential,  // item order, every epoch the same (validation)
  shuffle,     // a fresh permutation per epoch
  weighted,    // as many draws with replacement as items, proportional to the sample weights
};

struct LoaderSettings {
  std::int64_t context_len = 1;
  std::int64_t batch_size = 1;
  std::int64_t num_workers = 0;
  bool balance_samples = true;
  bool use_temporal_features = true;
  bool use_motion_features = false;
  std::int64_t action_target_offset = 1;
  std::optional<double> mouse_norm_abs_max_x;
  std::optional<double> mouse_norm_abs_max_y;
  std::uint64_t seed = 42;
};

class FeatureBatchLoader {
 public:
  using Datasets = std::vector<std::shared_ptr<const ShardedFeatureSequenceDataset>>;

  FeatureBatchLoader(Datasets datasets, std::vector<ItemRef> items, SamplingMode mode, std::int64_t batch_size,
                     std::int64_t num_workers, std::uint64_t seed);
  ~FeatureBatchLoader();
  FeatureBatchLoader(const FeatureBatchLoader&) = delete;
  FeatureBatchLoader& operator=(const FeatureBatchLoader&) = delete;

  std::size_t num_items() const { return items_.size(); }
  std::size_t num_batches() const;
  std::int64_t batch_size() const { return batch_size_; }
  SamplingMode mode() const { return mode_; }
  const Datasets& datasets() const { return datasets_; }
  const std::vector<ItemRef>& items() const { return items_; }

  // Starts an epoch: draws its order and, with workers, starts assembling its batches. Abandons
  // whatever is left of the previous epoch.
  void start_epoch();
  // The epoch's next batch, or nothing at its end. Rethrows a failure of the batch's assembly.
  std::optional<TrainingBatch> next();

 private:
  TrainingBatch assemble(std::size_t batch) const;
  TrainingBatch assemble_items(const std::vector<ItemRef>& refs) const;
  void worker_loop();

  Datasets datasets_;
  std::vector<ItemRef> items_;
  SamplingMode mode_;
  std::int64_t batch_size_;
  std::mt19937_64 rng_;
  std::vector<double> weights_;

  // Epoch state. `order_` is only replaced while no worker reads it (under the lock).
  std::vector<std::size_t> order_;
  std::size_t next_batch_ = 0;   // the batch next() hands out
  std::size_t next_task_ = 0;    // the batch the next idle worker assembles
  std::uint64_t generation_ = 0;
  std::size_t batches_in_epoch_ = 0;
  bool started_ = false;

  // Background assembly.
  struct Slot {
    std::optional<TrainingBatch> batch;
    std::exception_ptr error;
  };
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_ready_;
  std::map<std::size_t, Slot> done_;
  std::size_t prefetch_ = 0;
  bool stopping_ = false;
};

// One data set per directory, concatenated, with every item. Sampling is weighted when
// `balance_samples` is on and the weights are not all 1.
std::unique_ptr<FeatureBatchLoader> make_dataloader(const std::vector<std::filesystem::path>& dataset_dirs,
                                                    const DatasetKeybinds& keybinds, const LoaderSettings& settings);
std::unique_ptr<FeatureBatchLoader> make_dataloader(const std::vector<std::filesystem::path>& dataset_dirs,
                                                    const recorder::KeybindList& keybinds,
                                                    const LoaderSettings& settings);

struct TrainValLoaders {
  std::unique_ptr<FeatureBatchLoader> train;
  std::unique_ptr<FeatureBatchLoader> val;  // null when nothing is held out
};
// Holds out the last round(n x fraction) items of every dataset (at most n - 1) for validation.
TrainValLoaders make_train_val_dataloaders(const std::vector<std::filesystem::path>& dataset_dirs,
                                           const DatasetKeybinds& keybinds, const LoaderSettings& settings,
                                           double validation_fraction = 0.1);
TrainValLoaders make_train_val_dataloaders(const std::vector<std::filesystem::path>& dataset_dirs,
                                           const recorder::KeybindList& keybinds, const LoaderSettings& settings,
                                           double validation_fraction = 0.1);

// The number of items a dataset of n items holds out (ties round to even).
std::int64_t validation_item_count(std::int64_t n, double fraction);
// Whether every weight equals 1 within a relative 1e-5 and absolute 1e-8.
bool weights_all_one(const std::vector<double>& weights);

}  // namespace ldv::models::v1
