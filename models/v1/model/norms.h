#pragma once
// RMS normalisation: y = x / sqrt(mean(x^2) + eps) * weight, the mean taken in float32 so that
// half-precision activations normalise the same way as float ones.
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

#include <cstdint>

namespace ldv::models::v1 {

inline constexpr double RMS_NORM_EPS = 1e-6;
inline constexpr double LAYER_NORM_EPS = 1e-5;

at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps = RMS_NORM_EPS);

class RMSNormImpl : public torch::nn::Module {
 public:
  explicit RMSNormImpl(std::int64_t dim, double eps = RMS_NORM_EPS);
  at::Tensor forward(const at::Tensor& x) { return rms_norm(x, weight, eps_); }
  void reset_parameters();  // weight back to 1

  at::Tensor weight;

 private:
  double eps_;
};
TORCH_MODULE(RMSNorm);

}  // namespace ldv::models::v1
