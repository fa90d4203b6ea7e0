#pragma once
// Where the sign-in tokens live between runs: the system credential store under the keyring
// service name (accounts "access_token", "refresh_token", "username"), or memory only when the
// system has none. Tokens kept in the settings store by older installations are moved once.
#include <memory>
#include <string>

#include "desktop_app/services/credential_store.h"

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

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual StoredTokens load() = 0;
  virtual void save(const StoredTokens& tokens) = 0;
  virtual void clear() = 0;
  virtual bool is_memory_only() const = 0;
};

// Credential store first (proved by one load), else memory only with a warning; runs the legacy
// migration. `settings` defaults to the application's settings store.
std::unique_ptr<TokenStore> get_token_store();
std::unique_ptr<TokenStore> make_token_store(std::unique_ptr<CredentialStore> credentials, QSettings& settings,
                                             const std::string& service);

}  // namespace ldv::services
