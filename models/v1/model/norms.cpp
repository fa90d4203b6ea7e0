#include "models/v1/model/norms.h"

#include <torch/nn/init.h>

namespace ldv::models::v1 {

at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  const at::Tensor inverse = x.to(at::kFloat).pow(2).mean(-1, /*keepdim=*/true).add(eps).rsqrt();
  return x * inverse.to(x.scalar_type()) * weight;
}

RMSNormImpl::RMSNormImpl(std::int64_t dim, double eps) : eps_(eps) {
  weight = register_parameter("weight", torch::ones({dim}));
}

void RMSNormImpl::reset_parameters() {
  torch::NoGradGuard no_grad;
  weight.fill_(1.0);
}

}  // namespace ldv::models::v1
