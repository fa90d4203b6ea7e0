#pragma once
// Where the sign-in tokens live between runs: the system credential store under the keyring
// service name (accounts "access_token", "refresh_token", "username", and "site": the base address
// of the site that issued them), or memory only when the system has none. Tokens kept in the
// settings store by older installations are moved once.
#include <memory>
#include <string>

#include "desktop_app/services/credential_store.h"
#include "desktop_app/services/site/site_config.h"

class QSettings;

namespace ldv::services {

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::string username;
  // The site the tokens were issued by: tokens of another site count as signed out.
  std::string site_base_url;
  bool is_authenticated() const { return !access_token.empty(); }
};

// Settings keys of older installations (read for the migration, never written) and the flag that
// records that the migration ran.
inline constexpr const char* LEGACY_ACCESS_TOKEN_KEY = "auth/access_token";
inline constexpr const char* LEGACY_REFRESH_TOKEN_KEY = "auth/refresh_token";
inline constexpr const char* LEGACY_USERNAME_KEY = "auth/username";
inline constexpr const char* MIGRATED_TO_KEYRING_KEY = "auth/migrated_to_keyring";

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Missing entries are empty. CredentialStoreError when the store cannot be read.
  virtual StoredTokens load() = 0;
  // CredentialStoreError when the store cannot be written (nothing half-written is left behind).
  virtual void save(const StoredTokens& tokens) = 0;
  // Never fails: entries that cannot be removed are skipped.
  virtual void clear() = 0;
  virtual bool is_memory_only() const = 0;
};

// Credential store first (proved by one load), else memory only with a warning; runs the legacy
// migration. get_token_store uses the system keyring and the application's settings store.
std::unique_ptr<TokenStore> get_token_store();
// `legacy_site_base_url`: the site that legacy tokens are taken to belong to (they carry none):
// the site this build talks to by default, as older installations did.
std::unique_ptr<TokenStore> make_token_store(std::unique_ptr<CredentialStore> credentials, QSettings& settings,
                                             const std::string& service,
                                             const std::string& legacy_site_base_url = DEFAULT_SITE_BASE_URL());

}  // namespace ldv::services
