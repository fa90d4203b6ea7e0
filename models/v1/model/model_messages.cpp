#include "models/v1/model/model_messages.h"

#include "common/errors.h"

namespace ldv::models::v1 {

std::string shape_tuple(c10::IntArrayRef sizes) {
  std::string text = "(";
  for (std::size_t i = 0; i < sizes.size(); ++i) text += (i ? ", " : "") + std::to_string(sizes[i]);
  if (sizes.size() == 1) text += ",";
  return text + ")";
}

std::string frame_count_message(std::int64_t frames, std::int64_t tokens, std::int64_t block,
                                std::int64_t max_seq_len) {
  return "Frame count " + std::to_string(frames) + " (seq_len=" + std::to_string(tokens) +
         " / spatial_block_size=" + std::to_string(block) + ") exceeds max_seq_len=" + std::to_string(max_seq_len);
}

void check_mask_shape(c10::IntArrayRef mask_sizes, std::int64_t batch, std::int64_t frames) {
  if (mask_sizes.size() == 2 && mask_sizes[0] == batch && mask_sizes[1] == frames) return;
  const std::int64_t expected[] = {batch, frames};
  throw ValueError("Expected attention_mask with shape " + shape_tuple(expected) + ", got " + shape_tuple(mask_sizes) +
                   ".");
}

}  // namespace ldv::models::v1
