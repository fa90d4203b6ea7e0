#pragma once
// Writes an archive's object tree as the protocol-2 pickle Python's torch.save produces for plain
// data. The only globals it emits are collections.OrderedDict, torch._utils._rebuild_tensor_v2 and
// the torch.<Type>Storage classes named by tensor storages.
#include <string>
#include <vector>

#include "models/io/archive_value.h"

namespace ldv::models::io {

struct PickledTree {
  std::string pickle;                // the bytes of data.pkl
  std::vector<at::Tensor> storages;  // storage i goes to record data/<i>: contiguous CPU tensors
};

// TypeError for a tensor whose element type has no storage class (complex, quantized, ...) or an
// undefined tensor.
PickledTree pickle_tree(const ArchiveValue& value);

}  // namespace ldv::models::io
