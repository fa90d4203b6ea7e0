#include "desktop_app/services/signing.h"

#include <exception>
#include <iostream>
#include <optional>

namespace ldv::services {
namespace {

void warn(const SigningLog& log, const std::string& message) {
  if (log) {
    log(message);
  } else {
    std::cerr << "[ldv.signing] WARNING: " << message << std::endl;
  }
}

}  // namespace

projects::SigningIdentity get_or_create_signing_identity(CredentialStore& store, const SigningLog& log) {
  if (!store.available()) {
    warn(log, "No credential store is available; using an ephemeral in-memory signing key.");
    return projects::SigningIdentity::generate();
  }
  const std::string service = keyring_service_name();
  std::optional<std::string> stored;
  try {
    stored = store.read(service, SIGNING_KEY_ACCOUNT);
  } catch (const std::exception& e) {
    // Not the same as "no key": a locked or broken store may still hold the key that earlier
    // packages were signed with, so it must not be replaced.
    warn(log, std::string("Could not read signing key from keyring (") + e.what() + "); using ephemeral key.");
    return projects::SigningIdentity::generate();
  }
  if (stored) {
    try {
      return projects::SigningIdentity::from_private_pem(*stored);
    } catch (const ValueError& e) {
      warn(log, std::string("Stored signing key is unreadable (") + e.what() + "); generating a new one.");
    }
  }
  projects::SigningIdentity identity = projects::SigningIdentity::generate();
  try {
    store.write(service, SIGNING_KEY_ACCOUNT, identity.private_pem());
  } catch (const std::exception& e) {
    warn(log, std::string("Failed to persist signing key in keyring (") + e.what() + "); using ephemeral key.");
  }
  return identity;
}

projects::SigningIdentity get_or_create_signing_identity() {
  const std::unique_ptr<CredentialStore> store = make_system_credential_store();
  return get_or_create_signing_identity(*store);
}

}  // namespace ldv::services
