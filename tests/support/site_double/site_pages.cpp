#include "tests/support/site_double/site_pages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "tests/support/site_double/site_util.h"

namespace ldv::site_double::pages {

using util::html_escape;

namespace {

std::string document(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<style>\n"
         "body{font-family:sans-serif;background:#0B1023;color:#F4F7FB;margin:0;padding:32px}\n"
         "a{color:#36E2CF}.card{background:#11172A;border:1px solid #2B3757;border-radius:12px;"
         "padding:20px 24px;margin:0 0 16px 0}\n"
         ".meta{color:#A8A9C7}.error{color:#FF9EB3}img.preview{max-width:320px;display:block;margin:8px 0}\n"
         "label{display:block;margin:0 0 6px 0}input{font-size:16px;padding:6px}button{font-size:16px;"
         "padding:6px 18px;margin-top:12px}\n"
         "</style>\n</head>\n<body>\n" +
         body + "</body>\n</html>\n";
}

bool is_allowed_tag(std::string_view name) {
  static constexpr std::array<std::string_view, 20> allowed = {
      "p", "br", "strong", "em", "b", "i", "u", "s", "ul", "ol", "li", "h1", "h2", "h3", "h4", "h5", "h6",
      "pre", "code", "blockquote"};
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// "<tag>", "</tag>", "<br/>", "<br />" with an allowed name: the normalised tag, else "".
std::string allowed_tag(std::string_view inner) {
  bool closing = false;
  if (!inner.empty() && inner.front() == '/') {
    closing = true;
    inner.remove_prefix(1);
  }
  bool self_closing = false;
  while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
  if (!inner.empty() && inner.back() == '/') {
    self_closing = true;
    inner.remove_suffix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
  }
  std::string name;
  for (char c : inner) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!is_allowed_tag(name)) return "";
  if (self_closing && (closing || name != "br")) return "";
  return closing ? "</" + name + ">" : "<" + name + ">";
}

bool is_character_reference(std::string_view text) {  // text starts after '&', ends at ';'
  if (text.empty()) return false;
  if (text.front() == '#') {
    text.remove_prefix(1);
    bool hex = false;
    if (!text.empty() && (text.front() == 'x' || text.front() == 'X')) {
      hex = true;
      text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 8) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  }
  return text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string preview_img(const ProjectRecord& p, const std::string& preview_base_url) {
  return "<img class=\"preview\" alt=\"" + html_escape(p.title) + "\" src=\"" +
         html_escape(preview_base_url + "/previews/" + util::url_encode(p.slug) + ".png") + "\">\n";
}

}  // namespace

std::string sanitize_description(const std::string& html) {
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const auto end = html.find('>', i + 1);
      if (end != std::string::npos) {
        const std::string tag = allowed_tag(std::string_view(html).substr(i + 1, end - i - 1));
        if (!tag.empty()) {
          out += tag;
          i = end + 1;
          continue;
        }
      }
      out += "&lt;";
    } else if (c == '&') {
      const auto end = html.find(';', i + 1);
      if (end != std::string::npos && is_character_reference(std::string_view(html).substr(i + 1, end - i - 1))) {
        out += html.substr(i, end - i + 1);
        i = end + 1;
        continue;
      }
      out += "&amp;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

std::string login_page(const std::string& next, const std::string& error) {
  std::string body = "<div class=\"card\">\n<h1>Sign in to Ludovane</h1>\n";
  if (!error.empty()) body += "<p class=\"error\" id=\"error\">" + html_escape(error) + "</p>\n";
  body +=
      "<form method=\"post\" action=\"/auth/login\" accept-charset=\"utf-8\">\n"
      "<input type=\"hidden\" name=\"next\" value=\"" +
      html_escape(next) +
      "\">\n"
      "<label for=\"username\">User name</label>\n"
      "<input type=\"text\" id=\"username\" name=\"username\" autocomplete=\"username\" autofocus required>\n"
      "<div><button type=\"submit\" id=\"sign-in\">Sign in</button></div>\n"
      "</form>\n</div>\n";
  return document("Sign in", body);
}

std::string message_page(const std::string& title, const std::string& message) {
  return document(title, "<div class=\"card\">\n<h1>" + html_escape(title) + "</h1>\n<p>" + html_escape(message) +
                             "</p>\n</div>\n");
}

std::string catalog_page(const std::vector<ProjectRecord>& projects, const CatalogOptions& options) {
  std::string body = "<h1>Public Projects</h1>\n";
  if (options.user) {
    body += "<p class=\"meta\" id=\"signed-in-user\">Signed in as " + html_escape(*options.user) + "</p>\n";
  }
  if (projects.empty()) body += "<p id=\"no-projects\">No projects have been published yet.</p>\n";
  for (const auto& p : projects) {
    body += "<div class=\"card project\" id=\"project-" + html_escape(p.slug) + "\" data-slug=\"" +
            html_escape(p.slug) + "\">\n<h2 class=\"title\">" + html_escape(p.title) + "</h2>\n" +
            "<p class=\"meta owner\">by " + html_escape(p.owner) + "</p>\n" + preview_img(p, options.preview_base_url) +
            "<div class=\"description\">" + sanitize_description(p.description_html) + "</div>\n";
    body += "<ul class=\"versions\">\n";
    for (auto it = p.versions.rbegin(); it != p.versions.rend(); ++it) {
      body += "<li>Version " + html_escape(it->version);
      if (options.desktop) {
        const std::string href = "ldv://projects/" + util::url_encode(p.slug) + "/versions/" + std::to_string(it->id) +
                                 "/import";
        body += " <a class=\"import\" href=\"" + html_escape(href) + "\">Import</a>";
      }
      body += "</li>\n";
    }
    body += "</ul>\n</div>\n";
  }
  return document("Public Projects", body);
}

std::string account_projects_page(const std::optional<std::string>& user, const std::vector<ProjectRecord>& projects) {
  if (!user) {
    return document("My projects", "<div class=\"card\">\n<h1>My projects</h1>\n<p id=\"sign-in-hint\">"
                                   "Sign in from the desktop application to see your projects.</p>\n</div>\n");
  }
  std::string body = "<h1>My projects</h1>\n<p class=\"meta\">Signed in as " + html_escape(*user) + "</p>\n";
  bool any = false;
  for (const auto& p : projects) {
    if (p.owner != *user) continue;
    any = true;
    body += "<div class=\"card project\" data-slug=\"" + html_escape(p.slug) + "\">\n<h2>" + html_escape(p.title) +
            "</h2>\n<p class=\"meta\">Latest version " + html_escape(p.latest_version()) + " · " +
            std::to_string(p.import_count) + " imports</p>\n</div>\n";
  }
  if (!any) body += "<p id=\"no-projects\">You have not published any projects yet.</p>\n";
  return document("My projects", body);
}

std::string patch_notes_page(const nlohmann::json& update_info) {
  std::string body = "<h1>Patch notes</h1>\n";
  const auto text = [&](const char* key) {
    const auto it = update_info.find(key);
    return it != update_info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string version = text("latest_version");
  if (!version.empty()) body += "<h2>Version " + html_escape(version) + "</h2>\n";
  if (!text("release_notes_html").empty()) {
    body += "<div class=\"notes\">" + sanitize_description(text("release_notes_html")) + "</div>\n";
  } else if (!text("release_notes").empty()) {
    body += "<pre class=\"notes\">" + html_escape(text("release_notes")) + "</pre>\n";
  } else {
    body += "<p class=\"notes\">No release notes yet.</p>\n";
  }
  return document("Patch notes", body);
}

}  // namespace ldv::site_double::pages
