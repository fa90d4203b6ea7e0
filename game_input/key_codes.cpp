#include "game_input/key_codes.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "common/errors.h"
#include "common/text.h"
#include "game_input/darwin_keymap.h"
#include "game_input/hook/keysym_names.h"
#include "game_input/utf8.h"

namespace ldv::input {
namespace {

constexpr const char* NEGATIVE_VK_MESSAGE = "Virtual key code must be non-negative.";

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Digits of one base with single underscores between them (as integer literals allow); an
// underscore may also follow a base prefix. Nothing on malformed text or overflow.
std::optional<std::int64_t> parse_digits(std::string_view digits, int base, bool after_prefix) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  bool last_underscore = !after_prefix;  // a leading underscore is allowed only after "0x"
  bool any_digit = false;
  for (char c : digits) {
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
    last_underscore = false;
    any_digit = true;
  }
  if (!any_digit || last_underscore) return std::nullopt;
  return value;
}

// "Numeric" texts: "vk=..." or "0x..." (any case), or several decimal digits.
bool looks_numeric(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  if (starts_with_ci(trimmed, "vk=") || starts_with_ci(trimmed, "0x")) return true;
  if (trimmed.size() < 2) return false;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// ---- KeyCode ----------------------------------------------------------------------------

KeyCode::KeyCode(std::int64_t vk, std::optional<std::string> label, std::optional<std::string> platform)
    : vk_(vk), label_(std::move(label)), platform_(std::move(platform)) {
  if (vk < 0) throw ValueError("KeyCode.vk must be non-negative.");
}

KeyCode KeyCode::from_vk(std::int64_t vk) { return KeyCode(parse_virtual_key_code(vk)); }
KeyCode KeyCode::from_vk(std::string_view text) { return KeyCode(parse_virtual_key_code(text)); }
KeyCode KeyCode::from_vk_json(const Json& value) { return KeyCode(parse_virtual_key_code_json(value)); }

KeyCode KeyCode::from_json(const Json& value) {
  if (!value.is_object()) throw TypeError("KeyCode.vk must be an integer.");
  auto vk = value.find("vk");
  if (vk == value.end() || !vk->is_number_integer()) throw TypeError("KeyCode.vk must be an integer.");
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return KeyCode(vk->get<std::int64_t>(), text_member("label"), text_member("platform"));
}

Json KeyCode::to_json() const {
  Json out = Json::object();
  out["vk"] = vk_;
  if (label_ && !label_->empty()) out["label"] = *label_;
  if (platform_ && !platform_->empty()) out["platform"] = *platform_;
  return out;
}

std::string KeyCode::hex() const {
  static const char* DIGITS = "0123456789ABCDEF";
  std::string digits;
  std::uint64_t value = static_cast<std::uint64_t>(vk_);
  do {
    digits.insert(digits.begin(), DIGITS[value % 16]);
    value /= 16;
  } while (value);
  return "0x" + digits;
}

HookKey KeyCode::to_hook_key() const { return require_hook_layer(HookUse::keyboard)->key_for_vk(vk_); }

KeyboardKey keyboard_key_from_json(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return KeyCode::from_json(value);
  throw TypeError(UNSUPPORTED_KEYBOARD_INPUT_MESSAGE);
}

// ---- parsing ----------------------------------------------------------------------------

std::int64_t parse_virtual_key_code(std::int64_t value) {
  if (value < 0) throw ValueError(NEGATIVE_VK_MESSAGE);
  return value;
}

std::int64_t parse_virtual_key_code(std::string_view text) {
  std::string body = trim(text);
  if (body.empty()) throw ValueError("Virtual key code cannot be empty.");
  if (starts_with_ci(body, "vk=")) body = trim(std::string_view(body).substr(body.find('=') + 1));
  std::optional<std::int64_t> value;
  bool negative = false;
  if (starts_with_ci(body, "0x")) {
    value = parse_digits(std::string_view(body).substr(2), 16, true);
  } else {
    std::string_view digits = body;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    value = parse_digits(digits, 10, false);
  }
  if (!value) throw ValueError("Invalid virtual key code: " + quoted_literal(text));
  if (negative && *value != 0) throw ValueError(NEGATIVE_VK_MESSAGE);
  return *value;
}

std::int64_t parse_virtual_key_code_json(const Json& value) {
  if (value.is_number_integer()) return parse_virtual_key_code(value.get<std::int64_t>());
  if (value.is_string()) return parse_virtual_key_code(std::string_view(value.get_ref<const std::string&>()));
  throw TypeError("Virtual key code must be an integer or string.");
}

// ---- resolution -------------------------------------------------------------------------

std::optional<std::string> hook_key_label(const HookKey& key) {
  if (!key.character.empty()) return key.character;
  std::string text = key.text();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<KeyCode> keycode_from_hook_key(const HookKey& key) {
  if (!key.vk) return std::nullopt;
  return KeyCode(*key.vk, hook_key_label(key), current_platform_tag());
}

std::optional<KeyCode> resolve_special_key(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view name = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto layer = require_hook_layer(HookUse::keyboard);
  auto key = layer->special_key(name);
  if (!key) throw ValueError("Unsupported special key: " + std::string(text));
  return keycode_from_hook_key(*key);
}

std::optional<KeyCode> resolve_character_key(std::string_view character) {
  const std::string platform = current_platform_tag();
  const auto cp = utf8::single_code_point(character);
  if (!cp) return std::nullopt;
  if (platform == PLATFORM_DARWIN) {
    const std::string lowered = to_lower(character);
    const auto lowered_cp = utf8::single_code_point(lowered);
    if (!lowered_cp) return std::nullopt;
    const auto code = darwin_us_keycode(*lowered_cp);
    if (!code) return std::nullopt;
    return KeyCode(*code, std::string(character), platform);
  }
  if (platform == PLATFORM_WIN32) {
    char32_t c = *cp;
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if ((c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) {
      return KeyCode(static_cast<std::int64_t>(c), std::string(character), platform);
    }
    return std::nullopt;
  }
  if (platform == PLATFORM_LINUX) {
    const auto keysym = x11_string_to_keysym(character);
    if (!keysym || *keysym == 0) return std::nullopt;
    return KeyCode(*keysym, std::string(character), platform);
  }
  return std::nullopt;
}

std::optional<KeyCode> try_get_keycode(const KeyboardKey& key) {
  if (const auto* code = std::get_if<KeyCode>(&key)) return *code;
  if (const auto* number = std::get_if<std::int64_t>(&key)) return KeyCode(*number);
  if (const auto* text = std::get_if<std::string>(&key)) {
    const std::string trimmed = trim(*text);
    if (looks_numeric(trimmed)) return KeyCode(parse_virtual_key_code(std::string_view(trimmed)));
    if (utf8::single_code_point(*text)) return resolve_character_key(*text);
    if (text->starts_with("Key.")) return resolve_special_key(*text);
    return std::nullopt;
  }
  return keycode_from_hook_key(std::get<HookKey>(key));
}

KeyCode get_keycode(const std::optional<KeyboardKey>& key, std::optional<double> timeout_s, bool suppress) {
  if (!key) return capture_keycode(timeout_s, suppress);
  auto code = try_get_keycode(*key);
  if (!code) throw TypeError(UNRESOLVED_KEYCODE_MESSAGE);
  return *code;
}

KeyCode capture_keycode(std::optional<double> timeout_s, bool suppress) {
  auto layer = require_hook_layer(HookUse::keyboard);

  // Shared with the listener's thread, which may still be delivering while we give up.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<KeyCode> result;
  };
  auto shared = std::make_shared<Shared>();
  KeyboardHandlers handlers;
  handlers.on_press = [shared](const HookKey& pressed) {
    auto code = keycode_from_hook_key(pressed);
    if (!code) return true;  // a key without a number: keep listening
    std::lock_guard lock(shared->mutex);
    if (!shared->result) shared->result = code;
    shared->ready.notify_all();
    return false;
  };

  auto listener = layer->keyboard_listener(std::move(handlers), suppress);
  struct StopAndJoin {
    HookListener& listener;
    ~StopAndJoin() {
      listener.stop();
      listener.join();
    }
  } guard{*listener};
  listener->start();

  std::unique_lock lock(shared->mutex);
  auto arrived = [&] { return shared->result.has_value(); };
  if (timeout_s) {
    const auto limit = std::chrono::duration<double>(std::max(0.0, *timeout_s));
    shared->ready.wait_for(lock, limit, arrived);
  } else {
    shared->ready.wait(lock, arrived);
  }
  if (!shared->result) throw TimeoutError(KEY_CAPTURE_TIMEOUT_MESSAGE);
  return *shared->result;
}

// ---- translation ------------------------------------------------------------------------

std::optional<KeyCode> resolve_label_to_current_keycode(std::string_view label) {
  if (label.empty()) return std::nullopt;
  if (label.starts_with("Key.")) {
    try {
      return resolve_special_key(label);
    } catch (const ValueError&) {
      return std::nullopt;
    } catch (const RuntimeError&) {
      return std::nullopt;
    }
  }
  if (utf8::single_code_point(label)) return resolve_character_key(label);
  return std::nullopt;
}

std::optional<std::string> reverse_char_for_platform(std::int64_t vk, const std::optional<std::string>& platform) {
  if (!platform) return std::nullopt;
  if (*platform == PLATFORM_DARWIN) {
    if (auto ch = darwin_us_character(vk)) return std::string(1, *ch);
    return std::nullopt;
  }
  if (*platform == PLATFORM_WIN32) {
    if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
    if (vk >= 'A' && vk <= 'Z') return std::string(1, static_cast<char>(vk - 'A' + 'a'));
    return std::nullopt;
  }
  if (*platform == PLATFORM_LINUX) {
    auto name = x11_keysym_to_string(vk);
    if (name && utf8::single_code_point(*name)) return name;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<KeyCode> translate_keycode_to_current_platform(const KeyCode& code) {
  if (code.platform() && *code.platform() == current_platform_tag()) return code;
  if (code.label() && !code.label()->empty()) {
    if (auto resolved = resolve_label_to_current_keycode(*code.label())) return resolved;
  }
  if (auto ch = reverse_char_for_platform(code.vk(), code.platform())) {
    if (auto resolved = resolve_label_to_current_keycode(*ch)) return resolved;
  }
  return std::nullopt;
}

}  // namespace ldv::input
