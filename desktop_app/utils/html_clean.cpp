#include "desktop_app/utils/html_clean.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace ldv::utils {
namespace {

// ---- tokenizer: enough of HTML for what QTextDocument::toHtml writes, and safe on anything else.

struct Token {
  enum Kind { Text, Start, End, SelfClosing } kind = Text;
  std::string name;                                         // lower case
  std::vector<std::pair<std::string, std::string>> attrs;  // names lower case, values decoded
  std::string text;                                         // Text: decoded
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The named references Qt writes, and the common ones a pasted document may hold.
std::uint32_t named_reference(std::string_view name) {
  static const std::pair<std::string_view, std::uint32_t> NAMES[] = {
      {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
      {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"bull", 0x2022},  {"middot", 0xB7},  {"euro", 0x20AC},  {"deg", 0xB0},
      {"times", 0xD7},   {"shy", 0xAD}};
  for (const auto& [n, cp] : NAMES) {
    if (n == name) return cp;
  }
  return 0;
}

// Decodes character references; an unknown or malformed one stays as written.
std::string decode_references(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '&') {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < in.size() && in[j] == '#') {
      ++j;
      const bool hex = j < in.size() && (in[j] == 'x' || in[j] == 'X');
      if (hex) ++j;
      const std::size_t digits_from = j;
      std::uint64_t cp = 0;
      while (j < in.size() && (hex ? std::isxdigit(static_cast<unsigned char>(in[j]))
                                   : std::isdigit(static_cast<unsigned char>(in[j])))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(in[j])));
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (cp > 0x10FFFF) cp = 0x110000;
        ++j;
      }
      if (j == digits_from) {
        out.push_back(in[i++]);
        continue;
      }
      if (j < in.size() && in[j] == ';') ++j;
      append_utf8(out, static_cast<std::uint32_t>(cp));
      i = j;
      continue;
    }
    while (j < in.size() && std::isalnum(static_cast<unsigned char>(in[j]))) ++j;
    const std::uint32_t cp = named_reference(in.substr(i + 1, j - i - 1));
    if (cp == 0) {
      out.push_back(in[i++]);
      continue;
    }
    if (j < in.size() && in[j] == ';') ++j;
    append_utf8(out, cp);
    i = j;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_name_char(char c) { return !is_space(c) && c != '>' && c != '/' && c != '='; }

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view html) : in_(html) {}

  std::vector<Token> run() {
    std::string text;
    while (pos_ < in_.size()) {
      if (in_[pos_] == '<' && pos_ + 1 < in_.size()) {
        const char next = in_[pos_ + 1];
        if (std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' || next == '?') {
          flush_text(text);
          markup();
          continue;
        }
      }
      text.push_back(in_[pos_++]);
    }
    flush_text(text);
    return std::move(tokens_);
  }

 private:
  void flush_text(std::string& text) {
    if (text.empty()) return;
    Token token;
    token.text = decode_references(text);
    tokens_.push_back(std::move(token));
    text.clear();
  }

  void markup() {
    const char next = in_[pos_ + 1];
    if (next == '!' || next == '?') {  // doctype, comment, processing instruction: dropped
      if (in_.substr(pos_, 4) == "<!--") {
        const auto end = in_.find("-->", pos_ + 4);
        pos_ = end == std::string_view::npos ? in_.size() : end + 3;
      } else {
        const auto end = in_.find('>', pos_);
        pos_ = end == std::string_view::npos ? in_.size() : end + 1;
      }
      return;
    }
    if (next == '/') {
      pos_ += 2;
      Token token;
      token.kind = Token::End;
      token.name = lower(read_name());
      const auto end = in_.find('>', pos_);
      pos_ = end == std::string_view::npos ? in_.size() : end + 1;
      if (!token.name.empty()) tokens_.push_back(std::move(token));
      return;
    }
    ++pos_;
    Token token;
    token.kind = Token::Start;
    token.name = lower(read_name());
    while (pos_ < in_.size()) {
      skip_space();
      if (pos_ >= in_.size()) break;
      if (in_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (in_[pos_] == '/') {
        ++pos_;
        if (pos_ < in_.size() && in_[pos_] == '>') {
          token.kind = Token::SelfClosing;
          ++pos_;
          break;
        }
        continue;
      }
      std::string name = lower(read_name());
      if (name.empty()) {  // a stray "=" or similar
        ++pos_;
        continue;
      }
      skip_space();
      std::string value;
      if (pos_ < in_.size() && in_[pos_] == '=') {
        ++pos_;
        skip_space();
        value = read_value();
      }
      token.attrs.emplace_back(std::move(name), decode_references(value));
    }
    const std::string name = token.name;
    const bool raw_text = token.kind == Token::Start && (name == "style" || name == "script");
    tokens_.push_back(std::move(token));
    // Style and script content is not markup: it ends only at its own end tag.
    if (raw_text) {
      std::size_t search = pos_;
      while (true) {
        const auto end = in_.find("</", search);
        if (end == std::string_view::npos) {
          pos_ = in_.size();
          return;
        }
        if (lower(std::string(in_.substr(end + 2, name.size()))) == name) {
          pos_ = end;
          return;
        }
        search = end + 2;
      }
    }
  }

  std::string read_name() {
    const std::size_t from = pos_;
    while (pos_ < in_.size() && is_name_char(in_[pos_])) ++pos_;
    return std::string(in_.substr(from, pos_ - from));
  }

  std::string read_value() {
    if (pos_ < in_.size() && (in_[pos_] == '"' || in_[pos_] == '\'')) {
      const char quote = in_[pos_++];
      const auto end = in_.find(quote, pos_);
      const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
      std::string value(in_.substr(pos_, stop - pos_));
      pos_ = stop == in_.size() ? stop : stop + 1;
      return value;
    }
    const std::size_t from = pos_;
    while (pos_ < in_.size() && !is_space(in_[pos_]) && in_[pos_] != '>') ++pos_;
    return std::string(in_.substr(from, pos_ - from));
  }

  void skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
};

// ---- cleaner

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

const std::string* attribute(const Token& token, const char* name) {
  for (const auto& [n, v] : token.attrs) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Only links a reader can follow without running anything: web and mail addresses.
bool safe_href(const std::string& href) {
  std::string compact;
  for (const char c : href) {
    if (static_cast<unsigned char>(c) > 0x20) compact.push_back(c);  // browsers ignore these inside schemes
  }
  compact = lower(compact);
  return compact.rfind("http://", 0) == 0 || compact.rfind("https://", 0) == 0 || compact.rfind("mailto:", 0) == 0;
}

std::vector<std::string> span_tags(const std::string& style) {
  static const std::regex BOLD(R"(font-weight\s*:\s*(bold|[6-9]\d\d))", std::regex::icase);
  static const std::regex ITALIC(R"(font-style\s*:\s*italic)", std::regex::icase);
  static const std::regex UNDERLINE(R"(text-decoration\s*:\s*underline)", std::regex::icase);
  static const std::regex STRIKE(R"(text-decoration\s*:\s*line-through)", std::regex::icase);
  std::vector<std::string> tags;
  if (std::regex_search(style, BOLD)) tags.emplace_back("strong");
  if (std::regex_search(style, ITALIC)) tags.emplace_back("em");
  if (std::regex_search(style, UNDERLINE)) tags.emplace_back("u");
  if (std::regex_search(style, STRIKE)) tags.emplace_back("s");
  return tags;
}

const std::set<std::string>& skip_tags() {
  static const std::set<std::string> TAGS{"head", "link", "meta", "style", "script"};
  return TAGS;
}
const std::set<std::string>& kept_tags() {
  static const std::set<std::string> TAGS{"p",  "h1", "h2", "h3",  "h4",   "h5", "h6",   "li",     "ol",
                                          "ul", "pre", "blockquote", "b", "i", "s", "u", "em", "code", "strong"};
  return TAGS;
}
const std::set<std::string>& void_tags() {
  static const std::set<std::string> TAGS{"br",   "hr",    "col",   "img",   "wbr",   "area",  "base",
                                          "link", "meta",  "embed", "input", "param", "track", "source"};
  return TAGS;
}

std::string finish(std::string out) {
  // Qt writes an empty paragraph as one holding a lone line break.
  static const std::regex EMPTY_PARAGRAPH(R"(<p>(\s|<br>)*</p>)");
  static const std::regex MANY_NEWLINES(R"(\n{3,})");
  out = std::regex_replace(out, EMPTY_PARAGRAPH, "");
  out = std::regex_replace(out, MANY_NEWLINES, "\n\n");
  const auto first = out.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of(" \t\r\n\f\v");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string qt_html_to_ck(const std::string& qt_html) {
  std::string out;
  std::vector<std::vector<std::string>> stack;
  bool in_body = false;
  int skip = 0;
  for (const Token& token : Tokenizer(qt_html).run()) {
    switch (token.kind) {
      case Token::Text:
        if (in_body && skip == 0) out += escape(token.text);
        break;
      case Token::Start: {
        const std::string& name = token.name;
        if (name == "body") {
          in_body = true;
          break;
        }
        if (name == "html") break;
        if (skip_tags().count(name)) {
          ++skip;
          break;
        }
        if (!in_body || skip > 0) break;
        if (name == "span") {
          const std::string* style = attribute(token, "style");
          std::vector<std::string> tags = style ? span_tags(*style) : std::vector<std::string>{};
          for (const auto& tag : tags) out += "<" + tag + ">";
          stack.push_back(std::move(tags));
        } else if (name == "br") {
          out += "<br>";
        } else if (name == "a") {
          const std::string* href = attribute(token, "href");
          if (href && safe_href(*href)) {
            out += "<a href=\"" + escape(*href) + "\">";
            stack.push_back({"a"});
          } else {
            stack.emplace_back();  // the link's text stays, the link goes
          }
        } else if (kept_tags().count(name)) {
          out += "<" + name + ">";
          stack.push_back({name});
        } else if (void_tags().count(name)) {
          // No end tag will come to pop it (<img> without "/>"): pushing would unbalance the rest.
        } else {
          stack.emplace_back();
        }
        break;
      }
      case Token::SelfClosing:
        if (token.name == "br" && in_body && skip == 0) out += "<br>";
        break;
      case Token::End: {
        const std::string& name = token.name;
        if (name == "body") {
          in_body = false;
          break;
        }
        if (name == "html") break;
        if (skip_tags().count(name)) {
          if (skip > 0) --skip;
          break;
        }
        if (!in_body || skip > 0) break;
        if (void_tags().count(name)) break;
        if (stack.empty()) break;
        const std::vector<std::string> tags = std::move(stack.back());
        stack.pop_back();
        for (auto it = tags.rbegin(); it != tags.rend(); ++it) out += "</" + *it + ">";
        break;
      }
    }
  }
  return finish(std::move(out));
}

}  // namespace ldv::utils
