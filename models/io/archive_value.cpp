#include "models/io/archive_value.h"

#include <ATen/ops/equal.h>

#include "common/errors.h"
#include "common/json.h"

namespace ldv::models::io {

std::string key_text(const ArchiveKey& key) {
  if (const auto* number = std::get_if<std::int64_t>(&key)) return std::to_string(*number);
  return quoted_literal(std::string_view(std::get<std::string>(key)));
}

std::size_t ArchiveKeyHash::operator()(const ArchiveKey& key) const noexcept {
  if (const auto* number = std::get_if<std::int64_t>(&key)) return std::hash<std::int64_t>()(*number);
  return std::hash<std::string>()(std::get<std::string>(key)) ^ 0x9e3779b97f4a7c15ULL;
}

// ---- ArchiveDict ---------------------------------------------------------------------------

ArchiveDict::ArchiveDict(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

bool ArchiveDict::contains(const ArchiveKey& key) const { return index_.count(key) != 0; }

const ArchiveValue* ArchiveDict::find(const ArchiveKey& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

ArchiveValue* ArchiveDict::find(const ArchiveKey& key) {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const ArchiveValue& ArchiveDict::at(const ArchiveKey& key) const {
  const ArchiveValue* value = find(key);
  if (!value) throw LookupError(key_text(key));
  return *value;
}

ArchiveValue& ArchiveDict::at(const ArchiveKey& key) {
  ArchiveValue* value = find(key);
  if (!value) throw LookupError(key_text(key));
  return *value;
}

void ArchiveDict::set(ArchiveKey key, ArchiveValue value) {
  const auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

bool ArchiveDict::erase(const ArchiveKey& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  const std::size_t position = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  reindex_from(position);
  return true;
}

void ArchiveDict::reindex_from(std::size_t first) {
  for (std::size_t i = first; i < entries_.size(); ++i) index_[entries_[i].first] = i;
}

// ---- ArchiveValue --------------------------------------------------------------------------

ArchiveValue::ArchiveValue(ArchiveDict value) : data_(std::make_unique<ArchiveDict>(std::move(value))) {}

ArchiveValue::ArchiveValue(const ArchiveValue& other) {
  if (const auto* dict = std::get_if<std::unique_ptr<ArchiveDict>>(&other.data_)) {
    data_ = std::make_unique<ArchiveDict>(**dict);
    return;
  }
  std::visit(
      [this](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (!std::is_same_v<T, std::unique_ptr<ArchiveDict>>) data_ = alternative;
      },
      other.data_);
}

ArchiveValue& ArchiveValue::operator=(const ArchiveValue& other) {
  if (this != &other) *this = ArchiveValue(other);
  return *this;
}

const char* kind_name(ArchiveValue::Kind kind) {
  switch (kind) {
    case ArchiveValue::Kind::None: return "NoneType";
    case ArchiveValue::Kind::Bool: return "bool";
    case ArchiveValue::Kind::Int: return "int";
    case ArchiveValue::Kind::Double: return "float";
    case ArchiveValue::Kind::String: return "str";
    case ArchiveValue::Kind::List: return "list";
    case ArchiveValue::Kind::Tuple: return "tuple";
    case ArchiveValue::Kind::Dict: return "dict";
    case ArchiveValue::Kind::Tensor: return "Tensor";
  }
  return "unknown";
}

namespace {

[[noreturn]] void wrong_kind(const char* expected, ArchiveValue::Kind actual) {
  throw TypeError(std::string("Expected ") + expected + ", got " + kind_name(actual) + ".");
}

}  // namespace

bool ArchiveValue::as_bool() const {
  if (!is_bool()) wrong_kind("bool", kind());
  return std::get<bool>(data_);
}

std::int64_t ArchiveValue::as_int() const {
  if (!is_int()) wrong_kind("int", kind());
  return std::get<std::int64_t>(data_);
}

double ArchiveValue::as_double() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (!is_double()) wrong_kind("float", kind());
  return std::get<double>(data_);
}

const std::string& ArchiveValue::as_string() const {
  if (!is_string()) wrong_kind("str", kind());
  return std::get<std::string>(data_);
}

const ArchiveList& ArchiveValue::as_list() const {
  if (!is_list()) wrong_kind("list", kind());
  return std::get<ArchiveList>(data_);
}

ArchiveList& ArchiveValue::as_list() {
  if (!is_list()) wrong_kind("list", kind());
  return std::get<ArchiveList>(data_);
}

const ArchiveList& ArchiveValue::as_tuple() const {
  if (!is_tuple()) wrong_kind("tuple", kind());
  return std::get<ArchiveTuple>(data_).items;
}

ArchiveList& ArchiveValue::as_tuple() {
  if (!is_tuple()) wrong_kind("tuple", kind());
  return std::get<ArchiveTuple>(data_).items;
}

const ArchiveList& ArchiveValue::items() const {
  if (is_tuple()) return std::get<ArchiveTuple>(data_).items;
  if (!is_list()) wrong_kind("list or tuple", kind());
  return std::get<ArchiveList>(data_);
}

const ArchiveDict& ArchiveValue::as_dict() const {
  if (!is_dict()) wrong_kind("dict", kind());
  return *std::get<std::unique_ptr<ArchiveDict>>(data_);
}

ArchiveDict& ArchiveValue::as_dict() {
  if (!is_dict()) wrong_kind("dict", kind());
  return *std::get<std::unique_ptr<ArchiveDict>>(data_);
}

const at::Tensor& ArchiveValue::as_tensor() const {
  if (!is_tensor()) wrong_kind("Tensor", kind());
  return std::get<at::Tensor>(data_);
}

at::Tensor& ArchiveValue::as_tensor() {
  if (!is_tensor()) wrong_kind("Tensor", kind());
  return std::get<at::Tensor>(data_);
}

// ---- equality ------------------------------------------------------------------------------

namespace {

bool same_items(const ArchiveList& a, const ArchiveList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool same_tensor(const at::Tensor& a, const at::Tensor& b) {
  if (a.defined() != b.defined()) return false;
  if (!a.defined()) return true;
  if (a.scalar_type() != b.scalar_type() || a.sizes() != b.sizes()) return false;
  return at::equal(a.cpu(), b.cpu());
}

}  // namespace

bool operator==(const ArchiveDict& a, const ArchiveDict& b) {
  if (a.size() != b.size() || a.ordered != b.ordered) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& [key_a, value_a] = a.entries()[i];
    const auto& [key_b, value_b] = b.entries()[i];
    if (key_a != key_b || !(value_a == value_b)) return false;
  }
  return true;
}

bool operator==(const ArchiveValue& a, const ArchiveValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ArchiveValue::Kind::None: return true;
    case ArchiveValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case ArchiveValue::Kind::Int: return a.as_int() == b.as_int();
    case ArchiveValue::Kind::Double: {
      const double x = a.as_double();
      const double y = b.as_double();
      return x == y || (x != x && y != y);
    }
    case ArchiveValue::Kind::String: return a.as_string() == b.as_string();
    case ArchiveValue::Kind::List:
    case ArchiveValue::Kind::Tuple: return same_items(a.items(), b.items());
    case ArchiveValue::Kind::Dict: return a.as_dict() == b.as_dict();
    case ArchiveValue::Kind::Tensor: return same_tensor(a.as_tensor(), b.as_tensor());
  }
  return false;
}

// ---- JSON bridge ---------------------------------------------------------------------------

Json to_json(const ArchiveValue& value) {
  switch (value.kind()) {
    case ArchiveValue::Kind::None: return Json(nullptr);
    case ArchiveValue::Kind::Bool: return Json(value.as_bool());
    case ArchiveValue::Kind::Int: return Json(value.as_int());
    case ArchiveValue::Kind::Double: return Json(value.as_double());
    case ArchiveValue::Kind::String: return Json(value.as_string());
    case ArchiveValue::Kind::List:
    case ArchiveValue::Kind::Tuple: {
      Json array = Json::array();
      for (const auto& item : value.items()) array.push_back(to_json(item));
      return array;
    }
    case ArchiveValue::Kind::Dict: {
      Json object = Json::object();
      for (const auto& [key, item] : value.as_dict()) {
        const auto* number = std::get_if<std::int64_t>(&key);
        object[number ? std::to_string(*number) : std::get<std::string>(key)] = to_json(item);
      }
      return object;
    }
    case ArchiveValue::Kind::Tensor: throw TypeError("Object of type Tensor is not JSON serializable");
  }
  return Json();
}

ArchiveValue from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return ArchiveValue();
    case Json::value_t::boolean: return ArchiveValue(value.get<bool>());
    case Json::value_t::number_integer: return ArchiveValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX)) {
        throw ValueError("Integer " + std::to_string(number) + " does not fit a 64-bit signed integer.");
      }
      return ArchiveValue(static_cast<std::int64_t>(number));
    }
    case Json::value_t::number_float: return ArchiveValue(value.get<double>());
    case Json::value_t::string: return ArchiveValue(value.get<std::string>());
    case Json::value_t::array: {
      ArchiveList items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from_json(item));
      return ArchiveValue(std::move(items));
    }
    case Json::value_t::object: {
      ArchiveDict dict;
      for (const auto& [key, item] : value.items()) dict.set(key, from_json(item));
      return ArchiveValue(std::move(dict));
    }
    case Json::value_t::binary: throw TypeError("Binary JSON values have no archive form.");
  }
  return ArchiveValue();
}

ArchiveValue to_device(const ArchiveValue& value, c10::Device device) {
  switch (value.kind()) {
    case ArchiveValue::Kind::Tensor: {
      const at::Tensor& tensor = value.as_tensor();
      if (!tensor.defined() || tensor.device() == device) return value;
      return ArchiveValue(tensor.to(device));
    }
    case ArchiveValue::Kind::List: {
      ArchiveList items;
      items.reserve(value.items().size());
      for (const auto& item : value.items()) items.push_back(to_device(item, device));
      return ArchiveValue(std::move(items));
    }
    case ArchiveValue::Kind::Tuple: {
      ArchiveList items;
      items.reserve(value.items().size());
      for (const auto& item : value.items()) items.push_back(to_device(item, device));
      return ArchiveValue::tuple(std::move(items));
    }
    case ArchiveValue::Kind::Dict: {
      ArchiveDict dict;
      dict.ordered = value.as_dict().ordered;
      for (const auto& [key, item] : value.as_dict()) dict.set(key, to_device(item, device));
      return ArchiveValue(std::move(dict));
    }
    default: return value;
  }
}

}  // namespace ldv::models::io
