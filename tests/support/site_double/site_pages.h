#pragma once
// The site double's HTML pages: sign-in, catalog, the user's projects, patch notes, errors.
// Every page is a complete UTF-8 document; user-supplied text is escaped, and project
// descriptions keep only a small set of attribute-free formatting tags.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/site_double/site_store.h"

namespace ldv::site_double::pages {

// The sign-in form: a "User name" field (id "username") and a "Sign in" button (id "sign-in"),
// posting `username` and the hidden `next` back to /auth/login. `error` is shown above the form.
std::string login_page(const std::string& next, const std::string& error = "");
std::string message_page(const std::string& title, const std::string& message);

struct CatalogOptions {
  bool desktop = false;             // import links only for the desktop client
  std::string preview_base_url;     // images come from the second listener
  std::optional<std::string> user;  // signed in (bearer token accepted)
};
std::string catalog_page(const std::vector<ProjectRecord>& projects, const CatalogOptions& options);
std::string account_projects_page(const std::optional<std::string>& user, const std::vector<ProjectRecord>& projects);
std::string patch_notes_page(const nlohmann::json& update_info);

// Keeps p, br, strong, em, b, i, u, s, ul, ol, li, h1-h6, pre, code, blockquote (without
// attributes) and character references; everything else is escaped as text.
std::string sanitize_description(const std::string& html);

}  // namespace ldv::site_double::pages
