// Precompiled for the tensor-heavy targets: these headers cost ~15 s per translation unit to parse
// and nearly every file of those targets includes them.
#include <ATen/ATen.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/linear.h>
