#pragma once
// Message texts shared by the trunk and the model's input checks.
#include <c10/util/ArrayRef.h>

#include <cstdint>
#include <string>

namespace ldv::models::v1 {

// A shape as a tuple: "(2, 16)", "(5,)", "()".
std::string shape_tuple(c10::IntArrayRef sizes);

std::string frame_count_message(std::int64_t frames, std::int64_t tokens, std::int64_t block, std::int64_t max_seq_len);

// Fails with "Expected attention_mask with shape ({B}, {T}), got (...)." unless mask is [B, T].
void check_mask_shape(c10::IntArrayRef mask_sizes, std::int64_t batch, std::int64_t frames);

}  // namespace ldv::models::v1
