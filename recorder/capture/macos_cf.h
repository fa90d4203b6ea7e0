#pragma once
// CoreFoundation helpers for the macOS back ends. Include only from *_macos.* files.
#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>

namespace ldv::recorder::macos {

// Releases a CoreFoundation object at scope exit.
template <typename T>
class CfRef {
 public:
  explicit CfRef(T ref = nullptr) : ref_(ref) {}
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  T ref_;
};

inline std::string to_utf8(CFStringRef text) {
  if (text == nullptr) return {};
  if (const char* fast = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) return fast;
  const CFIndex length = CFStringGetLength(text);
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string buffer(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// A dictionary value of the given CoreFoundation type, or nullptr.
template <typename T>
T value_of(CFDictionaryRef dictionary, CFStringRef key, CFTypeID type) {
  const void* value = CFDictionaryGetValue(dictionary, key);
  if (value == nullptr || CFGetTypeID(value) != type) return nullptr;
  return static_cast<T>(value);
}

inline std::string string_value(CFDictionaryRef dictionary, CFStringRef key) {
  return to_utf8(value_of<CFStringRef>(dictionary, key, CFStringGetTypeID()));
}

inline std::optional<long long> integer_value(CFDictionaryRef dictionary, CFStringRef key) {
  const auto number = value_of<CFNumberRef>(dictionary, key, CFNumberGetTypeID());
  long long value = 0;
  if (number == nullptr || !CFNumberGetValue(number, kCFNumberLongLongType, &value)) return std::nullopt;
  return value;
}

inline std::optional<bool> bool_value(CFDictionaryRef dictionary, CFStringRef key) {
  const void* value = CFDictionaryGetValue(dictionary, key);
  if (value == nullptr) return std::nullopt;
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    int number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number);
    return number != 0;
  }
  return std::nullopt;
}

}  // namespace ldv::recorder::macos
