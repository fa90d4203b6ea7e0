#pragma once
// Reading loosely typed members of sample records and tokens: the journal is written by this
// program, but datasets also arrive from older versions and hand edits, so numbers may come as
// booleans, reals or text. These conversions accept what a lenient reader would and nothing else.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace ldv::recorder::quality::detail {

// Booleans as 0/1, integers as themselves, reals truncated toward zero (not NaN or infinite),
// text holding a decimal integer. Anything else: nullopt.
std::optional<std::int64_t> lenient_integer(const Json& value);

// Booleans as 0/1, numbers, text holding a decimal real ("1.5", "1e-3", "inf", "nan").
// Anything else: nullopt. The result may be NaN or infinite.
std::optional<double> lenient_real(const Json& value);

}  // namespace ldv::recorder::quality::detail
