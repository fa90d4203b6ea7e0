#pragma once
// The restricted pickle reader behind load_archive.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "models/io/archive_value.h"
#include "models/io/dtypes.h"

namespace ldv::models::io {

// Gives the flat CPU storage tensor (numel elements of the given type) for record data/<key>.
// Called at most once per key; it validates the record and throws ValueError when it does not fit.
using StorageLoader =
    std::function<at::Tensor(const std::string& key, const DtypeInfo& dtype, std::int64_t numel)>;

// Decodes data.pkl. UntrustedArchiveError for anything outside the plain-data set, ValueError for
// malformed input.
ArchiveValue unpickle_tree(std::string_view pickle, const StorageLoader& load_storage);

}  // namespace ldv::models::io
