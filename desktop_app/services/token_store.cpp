#include "desktop_app/services/token_store.h"

#include <QSettings>
#include <QString>

#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

namespace ldv::services {
namespace {

constexpr const char* ACCESS_ACCOUNT = "access_token";
constexpr const char* REFRESH_ACCOUNT = "refresh_token";
constexpr const char* USERNAME_ACCOUNT = "username";
constexpr const char* SITE_ACCOUNT = "site";

void warn(const std::string& message) { std::cerr << "[ldv.auth] WARNING: " << message << std::endl; }

class CredentialTokenStore final : public TokenStore {
 public:
  CredentialTokenStore(std::unique_ptr<CredentialStore> credentials, std::string service)
      : credentials_(std::move(credentials)), service_(std::move(service)) {}

  StoredTokens load() override {
    std::lock_guard lock(mutex_);
    StoredTokens tokens;
    tokens.access_token = read(ACCESS_ACCOUNT);
    tokens.refresh_token = read(REFRESH_ACCOUNT);
    tokens.username = read(USERNAME_ACCOUNT);
    tokens.site_base_url = read(SITE_ACCOUNT);
    return tokens;
  }

  void save(const StoredTokens& tokens) override {
    std::lock_guard lock(mutex_);
    try {
      // The site first and the access token last: a triple is only ever found complete.
      credentials_->write(service_, SITE_ACCOUNT, tokens.site_base_url);
      credentials_->write(service_, USERNAME_ACCOUNT, tokens.username);
      credentials_->write(service_, REFRESH_ACCOUNT, tokens.refresh_token);
      credentials_->write(service_, ACCESS_ACCOUNT, tokens.access_token);
    } catch (const std::exception&) {
      // A mix of an old and a new triple must not be taken for a session at the next start.
      clear_locked();
      throw;
    }
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    clear_locked();
  }

  bool is_memory_only() const override { return false; }

 private:
  std::string read(const char* account) { return credentials_->read(service_, account).value_or(std::string()); }

  void clear_locked() {
    for (const char* account : {ACCESS_ACCOUNT, REFRESH_ACCOUNT, USERNAME_ACCOUNT, SITE_ACCOUNT}) {
      try {
        credentials_->remove(service_, account);
      } catch (const std::exception&) {
        // Nothing to do about it; an access token that could not be removed fails at the site.
      }
    }
  }

  std::unique_ptr<CredentialStore> credentials_;
  std::string service_;
  std::mutex mutex_;
};

class MemoryTokenStore final : public TokenStore {
 public:
  explicit MemoryTokenStore(StoredTokens initial) : tokens_(std::move(initial)) {}

  StoredTokens load() override {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  void save(const StoredTokens& tokens) override {
    std::lock_guard lock(mutex_);
    tokens_ = tokens;
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    tokens_ = {};
  }
  bool is_memory_only() const override { return true; }

 private:
  std::mutex mutex_;
  StoredTokens tokens_;
};

StoredTokens read_legacy(QSettings& settings, const std::string& site) {
  StoredTokens tokens;
  tokens.access_token = settings.value(LEGACY_ACCESS_TOKEN_KEY).toString().toStdString();
  tokens.refresh_token = settings.value(LEGACY_REFRESH_TOKEN_KEY).toString().toStdString();
  tokens.username = settings.value(LEGACY_USERNAME_KEY).toString().toStdString();
  tokens.site_base_url = site;
  return tokens;
}

void remove_legacy(QSettings& settings) {
  settings.remove(LEGACY_ACCESS_TOKEN_KEY);
  settings.remove(LEGACY_REFRESH_TOKEN_KEY);
  settings.remove(LEGACY_USERNAME_KEY);
  settings.sync();
}

}  // namespace

std::unique_ptr<TokenStore> make_token_store(std::unique_ptr<CredentialStore> credentials, QSettings& settings,
                                             const std::string& service, const std::string& legacy_site_base_url) {
  std::unique_ptr<TokenStore> store;
  std::string reason;
  if (!credentials || !credentials->available()) {
    reason = "no credential store on this system";
  } else {
    auto candidate = std::make_unique<CredentialTokenStore>(std::move(credentials), service);
    try {
      candidate->load();
      store = std::move(candidate);
    } catch (const std::exception& e) {
      reason = e.what();  // credential store errors never carry the stored values
    }
  }

  if (!store) {
    warn("The system credential store is unavailable (" + reason +
         "); sign-in tokens are kept in memory for this run only.");
    StoredTokens initial = read_legacy(settings, legacy_site_base_url);
    if (initial.is_authenticated()) {
      remove_legacy(settings);
    } else {
      initial = {};
    }
    return std::make_unique<MemoryTokenStore>(std::move(initial));
  }

  if (settings.value(MIGRATED_TO_KEYRING_KEY).toString() != QStringLiteral("1")) {
    const StoredTokens legacy = read_legacy(settings, legacy_site_base_url);
    if (legacy.is_authenticated()) {
      try {
        store->save(legacy);
      } catch (const std::exception& e) {
        // Left in place and tried again at the next start.
        warn(std::string("Could not move the saved sign-in into the credential store (") + e.what() + ").");
        return store;
      }
      remove_legacy(settings);
    }
    settings.setValue(MIGRATED_TO_KEYRING_KEY, QStringLiteral("1"));
    settings.sync();
  }
  return store;
}

std::unique_ptr<TokenStore> get_token_store() {
  QSettings settings(QStringLiteral("Ludovane"), QStringLiteral("Ludovane"));
  return make_token_store(make_system_credential_store(), settings, keyring_service_name());
}

}  // namespace ldv::services
