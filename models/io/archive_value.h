#pragma once
// The plain-data object tree stored in a PyTorch serialisation archive (.pt): the values Python's
// torch.save writes for dicts, lists, tuples, strings, numbers, booleans, None and tensors, and
// nothing else. Values have value semantics: copying a value copies its containers; tensors are
// shared (an at::Tensor copy is a reference to the same storage).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "common/json.h"

namespace ldv::models::io {

class ArchiveValue;
class ArchiveDict;

// Dict keys: Python dicts in checkpoints are keyed by str (configs, state dicts) or int
// (optimizer state keyed by parameter index).
using ArchiveKey = std::variant<std::int64_t, std::string>;
std::string key_text(const ArchiveKey& key);  // 'name' or 12, for messages

using ArchiveList = std::vector<ArchiveValue>;

struct ArchiveKeyHash {
  std::size_t operator()(const ArchiveKey& key) const noexcept;
};

// Insertion-ordered map (a Python dict). Setting an existing key replaces its value in place.
// `ordered` marks a collections.OrderedDict, which is how it is written back.
class ArchiveDict {
 public:
  using Entry = std::pair<ArchiveKey, ArchiveValue>;

  ArchiveDict() = default;
  ArchiveDict(std::initializer_list<Entry> entries);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  bool contains(const ArchiveKey& key) const;
  // Null when absent.
  const ArchiveValue* find(const ArchiveKey& key) const;
  ArchiveValue* find(const ArchiveKey& key);
  // LookupError "'name'" when absent.
  const ArchiveValue& at(const ArchiveKey& key) const;
  ArchiveValue& at(const ArchiveKey& key);
  void set(ArchiveKey key, ArchiveValue value);
  bool erase(const ArchiveKey& key);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // Values may be changed through iteration; keys must not be.
  std::vector<Entry>::iterator begin() noexcept;
  std::vector<Entry>::iterator end() noexcept;
  std::vector<Entry>::const_iterator begin() const noexcept;
  std::vector<Entry>::const_iterator end() const noexcept;

  bool ordered = false;

 private:
  void reindex_from(std::size_t first);

  std::vector<Entry> entries_;
  std::unordered_map<ArchiveKey, std::size_t, ArchiveKeyHash> index_;
};

// A Python tuple: kept apart from lists so that writing a value back gives the same tree.
struct ArchiveTuple {
  ArchiveList items;
};

class ArchiveValue {
 public:
  enum class Kind { None, Bool, Int, Double, String, List, Tuple, Dict, Tensor };

  ArchiveValue() = default;
  ArchiveValue(std::nullptr_t) {}
  ArchiveValue(bool value) : data_(value) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  ArchiveValue(T value) : data_(static_cast<std::int64_t>(value)) {}
  ArchiveValue(double value) : data_(value) {}
  ArchiveValue(float value) : data_(static_cast<double>(value)) {}
  ArchiveValue(std::string value) : data_(std::move(value)) {}
  ArchiveValue(std::string_view value) : data_(std::string(value)) {}
  ArchiveValue(const char* value) : data_(std::string(value)) {}
  ArchiveValue(ArchiveList value) : data_(std::move(value)) {}
  ArchiveValue(ArchiveTuple value) : data_(std::move(value)) {}
  ArchiveValue(ArchiveDict value);
  ArchiveValue(at::Tensor value) : data_(std::move(value)) {}

  ArchiveValue(const ArchiveValue& other);
  ArchiveValue(ArchiveValue&& other) noexcept = default;
  ArchiveValue& operator=(const ArchiveValue& other);
  ArchiveValue& operator=(ArchiveValue&& other) noexcept = default;
  ~ArchiveValue() = default;

  static ArchiveValue tuple(ArchiveList items) { return ArchiveValue(ArchiveTuple{std::move(items)}); }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_none() const noexcept { return kind() == Kind::None; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_double() const noexcept { return kind() == Kind::Double; }
  bool is_number() const noexcept { return is_int() || is_double(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_list() const noexcept { return kind() == Kind::List; }
  bool is_tuple() const noexcept { return kind() == Kind::Tuple; }
  bool is_dict() const noexcept { return kind() == Kind::Dict; }
  bool is_tensor() const noexcept { return kind() == Kind::Tensor; }

  // Accessors throw TypeError naming the expected and the actual kind.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_double() const;  // an int converts
  const std::string& as_string() const;
  const ArchiveList& as_list() const;
  ArchiveList& as_list();
  const ArchiveList& as_tuple() const;
  ArchiveList& as_tuple();
  const ArchiveList& items() const;  // list or tuple
  const ArchiveDict& as_dict() const;
  ArchiveDict& as_dict();
  const at::Tensor& as_tensor() const;
  at::Tensor& as_tensor();

 private:
  // Order matches Kind. The dict is boxed because ArchiveDict holds ArchiveValues.
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, ArchiveList,
                            ArchiveTuple, std::unique_ptr<ArchiveDict>, at::Tensor>;
  Data data_;
};

inline std::size_t ArchiveDict::size() const noexcept { return entries_.size(); }
inline bool ArchiveDict::empty() const noexcept { return entries_.empty(); }
inline std::vector<ArchiveDict::Entry>::iterator ArchiveDict::begin() noexcept { return entries_.begin(); }
inline std::vector<ArchiveDict::Entry>::iterator ArchiveDict::end() noexcept { return entries_.end(); }
inline std::vector<ArchiveDict::Entry>::const_iterator ArchiveDict::begin() const noexcept {
  return entries_.begin();
}
inline std::vector<ArchiveDict::Entry>::const_iterator ArchiveDict::end() const noexcept {
  return entries_.end();
}

const char* kind_name(ArchiveValue::Kind kind);  // Python's names: "NoneType", "dict", "Tensor", ...

// Structural equality: same kinds (a tuple is not a list, an OrderedDict not a dict), same order;
// tensors compare by element type, shape and values.
bool operator==(const ArchiveValue& a, const ArchiveValue& b);
bool operator==(const ArchiveDict& a, const ArchiveDict& b);

// JSON bridge for the configuration parts of checkpoints. Objects become dicts (and back), arrays
// lists; tuples become arrays; int keys become their decimal text, as Python's json module does.
// A tensor anywhere fails with TypeError; an unsigned JSON number above the int64 range with
// ValueError.
Json to_json(const ArchiveValue& value);
ArchiveValue from_json(const Json& value);

// A copy of the tree with every tensor moved to `device` (containers copied, tensors already
// there shared).
ArchiveValue to_device(const ArchiveValue& value, c10::Device device);

}  // namespace ldv::models::io
