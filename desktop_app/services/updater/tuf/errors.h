#pragma once
// Failures of update verification. Every refusal of repository data is a TufError of one of the
// kinds below; the message names the role or target and what was wrong. Failures to reach the
// repository (no answer, broken or stalled transfer, an HTTP error status) stay
// ldv::net::TransportError, and the caller's stop flag gives ldv::net::TransferStopped, so that a
// caller can tell "offline" from "refused".
#include <string>

#include "common/errors.h"

namespace ldv::tuf {

class TufError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Signatures: a bad or missing signature, a threshold of distinct keys not met.
class SignatureError : public TufError {
 public:
  using TufError::TufError;
};
// Metadata (including the final root) past its expiry at the refresh's start time.
class ExpiredError : public TufError {
 public:
  using TufError::TufError;
};
// A version lower than the trusted one, or a listed file that disappeared.
class RollbackError : public TufError {
 public:
  using TufError::TufError;
};
// A version other than the one the referring metadata names (mix-and-match, skipped root).
class VersionMismatchError : public TufError {
 public:
  using TufError::TufError;
};
// Length other than the signed one (also a stream running past it).
class LengthMismatchError : public TufError {
 public:
  using TufError::TufError;
};
// Hash other than the signed one.
class HashMismatchError : public TufError {
 public:
  using TufError::TufError;
};
// A metadata download beyond its size bound.
class TooLargeError : public TufError {
 public:
  using TufError::TufError;
};
// Not valid metadata: JSON, structure, types, floats, unknown role type, unsafe names.
class BadMetadataError : public TufError {
 public:
  using TufError::TufError;
};

}  // namespace ldv::tuf
