#pragma once
// Secrets (the package signing key, sign-in tokens) live in the operating system's credential
// store. The store is reached through this small interface so that tests use an in-memory store
// and never touch a real key.
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"

namespace ldv::services {

// The store could not be read or written (locked, no service, time-out).
class CredentialStoreError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // False when no credential store can be used on this system at all.
  virtual bool available() const = 0;
  // The stored text, or nothing when there is no entry; CredentialStoreError when reading failed
  // (which is not the same as "no entry": a failed read must never lead to overwriting).
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  virtual void write(const std::string& service, const std::string& account, const std::string& value) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The system keyring through qtkeychain. Each job runs to completion with a bounded wait and may
// be used from any thread.
std::unique_ptr<CredentialStore> make_system_credential_store();

// Memory only, for tests and as the fallback when the system has no store.
class MemoryCredentialStore final : public CredentialStore {
 public:
  // Copies share the entries (not the failure switches).
  MemoryCredentialStore();
  bool available() const override;
  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account, const std::string& value) override;
  void remove(const std::string& service, const std::string& account) override;
  // Tests: make the next reads / writes fail.
  void fail_reads(bool fail) { fail_reads_ = fail; }
  void fail_writes(bool fail) { fail_writes_ = fail; }

 private:
  struct Entries;
  std::shared_ptr<Entries> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
};

// The service name secrets are stored under: the production site's host name, a deployment
// setting (build option LDV_KEYRING_SERVICE).
std::string keyring_service_name();

}  // namespace ldv::services
