#include "models/v1/inference/checkpoint_counts.h"

#include <string>

#include "common/errors.h"
#include "models/v1/training/config/config_values.h"

namespace ldv::models::v1 {

std::optional<std::int64_t> checkpoint_data_count(const Json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  return json_to_whole(*it, "Checkpoint config 'data' field '" + std::string(key) + "'");
}

std::int64_t checkpoint_context_len(const Json& data, std::int64_t max_seq_len) {
  const std::int64_t context_len = checkpoint_data_count(data, "context_len").value_or(max_seq_len);
  if (context_len <= 0) throw ValueError("context_len must be positive, got " + std::to_string(context_len) + ".");
  if (context_len > max_seq_len) {
    throw ValueError("context_len=" + std::to_string(context_len) + " is greater than max_seq_len=" +
                     std::to_string(max_seq_len) + ".");
  }
  return context_len;
}

}  // namespace ldv::models::v1
