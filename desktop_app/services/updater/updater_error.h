#pragma once
// The failure of an update that the update dialog shows as it is ("Update failed: {text}").
#include "common/errors.h"

namespace ldv::updater {

class UpdaterError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace ldv::updater
