#pragma once
// The canonical JSON that update metadata is signed over: object keys sorted by code point, no
// whitespace, strings as their UTF-8 bytes with only '"' and '\' escaped, integers only. A
// floating-point number anywhere makes the value unsignable (BadMetadataError).
#include <string>

#include <nlohmann/json.hpp>

namespace ldv::tuf {

std::string canonical_json(const nlohmann::json& value);

}  // namespace ldv::tuf
