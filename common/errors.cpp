#include "common/errors.h"

namespace ldv {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Lookup: return "LookupError";
    case ErrorKind::Permission: return "PermissionError";
    case ErrorKind::Timeout: return "TimeoutError";
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::NotImplemented: return "NotImplementedError";
    case ErrorKind::FileNotFound: return "FileNotFoundError";
  }
  return "Error";
}

}  // namespace ldv
