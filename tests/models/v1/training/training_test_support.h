#pragma once
// Shared pieces of the training tests: a scratch directory per test and a tiny network with
// parameters at two depths, an unused parameter and a buffer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/linear.h>
#include <torch/utils.h>

namespace ldv::models::v1::test {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() / ("ldv_training_" + std::to_string(stamp));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Names in the directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
};

struct TinyNet : torch::nn::Module {
  TinyNet() {
    hidden = register_module("hidden", torch::nn::Linear(4, 8));
    head = register_module("head", torch::nn::Linear(8, 2));
    // Never reaches the loss, so the optimizer keeps no state for it.
    unused = register_parameter("unused", torch::ones({3}));
    running = register_buffer("running", torch::zeros({2}));
  }

  at::Tensor forward(const at::Tensor& x) {
    auto y = head->forward(torch::tanh(hidden->forward(x)));
    {
      torch::NoGradGuard no_grad;
      running.mul_(0.9).add_(y.detach().mean(0), 0.1);
    }
    return y;
  }

  torch::nn::Linear hidden{nullptr};
  torch::nn::Linear head{nullptr};
  at::Tensor unused;
  at::Tensor running;
};

}  // namespace ldv::models::v1::test
