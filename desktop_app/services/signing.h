#pragma once
// The installation's package signing identity: one Ed25519 key, kept in the credential store and
// created on first use. A store that is missing or fails never stops a publish: the key is then
// valid for this run only, with a warning.
#include <functional>
#include <string>

#include "desktop_app/services/credential_store.h"
#include "project_system/signing.h"

namespace ldv::services {

// The credential-store account that holds the private key (unencrypted PKCS#8 PEM).
inline constexpr const char* SIGNING_KEY_ACCOUNT = "package_signing_private_key";

// Receives the warnings (never key material). Empty: standard error as "[ldv.signing] WARNING: ...".
using SigningLog = std::function<void(const std::string& message)>;

// The stored identity, or a new one that is stored for next time. A store that cannot be read
// leaves the stored key alone and gives a key for this run only.
projects::SigningIdentity get_or_create_signing_identity(CredentialStore& store, const SigningLog& log = {});
// The same with the system credential store, under keyring_service_name().
projects::SigningIdentity get_or_create_signing_identity();

}  // namespace ldv::services
