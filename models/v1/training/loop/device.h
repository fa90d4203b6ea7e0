#pragma once
// Device selection and seeding for training, feature precompute and live inference.
#include <cstdint>
#include <random>
#include <string>

#include <c10/core/Device.h>

namespace ldv::models::v1 {

// "cpu", "cuda", "cuda:N" or "mps" (case and surrounding blanks ignored). RuntimeError
// "{purpose} device is set to '{name}', but CUDA is not available." (or MPS) when that backend is
// absent; ValueError for any other name. `purpose` is "training", "feature precompute" or
// "inference".
c10::Device resolve_device(const std::string& name, const std::string& purpose);

// The general random source of the training code (anything random that is not a tensor op:
// shuffles, subsets). Seeded by set_seed; used from the training thread only.
std::mt19937_64& training_rng();

// Seeds training_rng(), the tensor library's CPU generator and every CUDA device's generator.
void set_seed(std::uint64_t seed);

}  // namespace ldv::models::v1
