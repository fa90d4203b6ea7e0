#pragma once
// Counts in a saved model's configuration, read the way training reads them: a JSON integer or a
// real with no fraction (16.0, as hand-edited or converted configurations write it), so that a
// configuration that trains also plays and evaluates. Fractions, booleans and text are refused.
#include <cstdint>
#include <optional>

#include "common/json.h"

namespace ldv::models::v1 {

// The member `key` of the configuration's "data" block as a count; nullopt when the block or the
// member is absent or null. Other forms fail like training's loader:
// "Checkpoint config 'data' field '{key}' must be an integer, got {value}." (ValueError for
// numbers and text, TypeError for other kinds).
std::optional<std::int64_t> checkpoint_data_count(const Json& data, const char* key);

// data.context_len, the window the network reads: max_seq_len when not given. ValueError
// "context_len must be positive, got {n}." and "context_len={n} is greater than max_seq_len={m}.".
std::int64_t checkpoint_context_len(const Json& data, std::int64_t max_seq_len);

}  // namespace ldv::models::v1
