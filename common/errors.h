#pragma once
// Typed failures. Each kind maps to one family of user-facing messages; the message text is
// fixed English and shown as is (message boxes, worker error lines).
#include <stdexcept>
#include <string>

namespace ldv {

enum class ErrorKind {
  Value,           // invalid value
  Type,            // wrong type
  Lookup,          // unknown name or key
  Permission,      // the OS or the user refused
  Timeout,         // waited too long
  Runtime,         // anything else that went wrong while running
  NotImplemented,  // not available on this platform/build
  FileNotFound,    // a named file or directory does not exist
};

const char* error_kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

#define LDV_DEFINE_ERROR(Name, Kind)                                           \
  class Name : public Error {                                                  \
   public:                                                                     \
    explicit Name(const std::string& message) : Error(ErrorKind::Kind, message) {} \
  };

LDV_DEFINE_ERROR(ValueError, Value)
LDV_DEFINE_ERROR(TypeError, Type)
LDV_DEFINE_ERROR(LookupError, Lookup)
LDV_DEFINE_ERROR(PermissionError, Permission)
LDV_DEFINE_ERROR(TimeoutError, Timeout)
LDV_DEFINE_ERROR(RuntimeError, Runtime)
LDV_DEFINE_ERROR(NotImplementedError, NotImplemented)
LDV_DEFINE_ERROR(FileNotFoundError, FileNotFound)

#undef LDV_DEFINE_ERROR

}  // namespace ldv
