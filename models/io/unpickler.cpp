#include "models/io/unpickler.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "models/io/archive.h"
#include "models/io/checked_math.h"

namespace ldv::models::io {

namespace {

// Decoded objects live in an arena and refer to each other by index, so that shared and even
// cyclic references (which the pickle format allows) cost nothing here and nothing is destroyed
// recursively; the plain tree is built at the end with depth and size limits.
constexpr std::size_t MAX_OBJECTS = std::size_t{1} << 22;
constexpr std::size_t MAX_GLOBAL_LINE = 256;
constexpr std::size_t MAX_STORAGE_KEY = 64;

enum class GlobalId : std::uint8_t { OrderedDict, RebuildTensorV2, Storage };

struct Item {
  enum class Tag : std::uint8_t { None, Bool, Int, Float, Node };
  Tag tag = Tag::None;
  union {
    bool b;
    std::int64_t i;
    double d;
    std::uint32_t node;
  };
  Item() : i(0) {}
};

struct Node {
  enum class Type : std::uint8_t { String, List, Tuple, Dict, Global, Storage, Tensor };
  Type type = Type::List;
  bool ordered = false;      // Dict: a collections.OrderedDict
  GlobalId global = GlobalId::OrderedDict;
  const DtypeInfo* dtype = nullptr;  // Global (storage class) and Storage
  std::string text;          // String: the text; Storage: the key
  std::vector<Item> items;   // List, Tuple; Dict: key, value, key, value, ...
  at::Tensor tensor;         // Storage: the flat storage; Tensor: the tensor
};

// Printable form of untrusted names in messages.
std::string printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* const HEX = "0123456789abcdef";
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  if (text.size() > 120) out += "...";
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3f);
    }
    const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// Pickle instructions that exist but are outside the plain-data set: named in the refusal.
const char* disallowed_opcode_name(unsigned char op) {
  switch (op) {
    case 'I': return "INT";
    case 'L': return "LONG";
    case 'F': return "FLOAT";
    case 'S': return "STRING";
    case 'T': return "BINSTRING";
    case 'U': return "SHORT_BINSTRING";
    case 'V': return "UNICODE";
    case 'B': return "BINBYTES";
    case 'C': return "SHORT_BINBYTES";
    case 0x8e: return "BINBYTES8";
    case 0x96: return "BYTEARRAY8";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    case 'i': return "INST";
    case 'o': return "OBJ";
    case 0x81: return "NEWOBJ";
    case 0x92: return "NEWOBJ_EX";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 'P': return "PERSID";
    case 'g': return "GET";
    case 'p': return "PUT";
    case 0x8b: return "LONG4";
    case 0x8f: return "EMPTY_SET";
    case 0x90: return "ADDITEMS";
    case 0x91: return "FROZENSET";
    default: return nullptr;
  }
}

class Unpickler {
 public:
  Unpickler(std::string_view data, const StorageLoader& load_storage)
      : data_(data), load_storage_(load_storage) {}

  ArchiveValue run() {
    const Item result = decode();
    active_.assign(nodes_.size(), false);
    std::size_t text_bytes = 0;
    for (const Node& node : nodes_) text_bytes += node.text.size();
    budget_ = 2 * (objects_ + stack_.size() + text_bytes) + 65536;
    return convert(result, 0);
  }

 private:
  // ---- errors ------------------------------------------------------------------------------

  [[noreturn]] void malformed(const std::string& reason) const {
    throw ValueError("Malformed pickle at byte " + std::to_string(op_pos_) + ": " + reason);
  }

  [[noreturn]] static void refuse(const std::string& what) { throw UntrustedArchiveError(what); }

  // ---- input -------------------------------------------------------------------------------

  void need(std::size_t n) const {
    if (data_.size() - pos_ < n) malformed("truncated");
  }
  unsigned char byte() {
    need(1);
    return static_cast<unsigned char>(data_[pos_++]);
  }
  std::uint64_t little(std::size_t n) {
    need(n);
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + k])} << (8 * k);
    pos_ += n;
    return v;
  }
  std::string_view take(std::uint64_t n) {
    if (n > data_.size() - pos_) malformed("truncated");
    const std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::string_view line() {
    const std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos || end - pos_ > MAX_GLOBAL_LINE) malformed("bad GLOBAL name");
    const std::string_view out = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  // ---- arena and stack ---------------------------------------------------------------------

  void count_object() {
    if (++objects_ > MAX_OBJECTS) malformed("too many objects");
  }

  std::uint32_t new_node(Node::Type type) {
    count_object();
    nodes_.emplace_back();
    nodes_.back().type = type;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  Item node_item(std::uint32_t index) const {
    Item item;
    item.tag = Item::Tag::Node;
    item.node = index;
    return item;
  }

  void push(const Item& item) {
    if (stack_.size() >= MAX_OBJECTS) malformed("stack too deep");
    stack_.push_back(item);
  }

  Item pop() {
    if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) malformed("stack underflow");
    const Item item = stack_.back();
    stack_.pop_back();
    return item;
  }

  Item& top() {
    if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) malformed("stack underflow");
    return stack_.back();
  }

  // Items above the last mark; the mark is removed.
  std::vector<Item> pop_mark() {
    if (marks_.empty()) malformed("no MARK");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<Item> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return items;
  }

  Node* node_of(const Item& item, Node::Type type) {
    if (item.tag != Item::Tag::Node || nodes_[item.node].type != type) return nullptr;
    return &nodes_[item.node];
  }

  Node& container(const Item& item, Node::Type type, const char* op) {
    Node* node = node_of(item, type);
    if (!node) malformed(std::string(op) + " on a wrong object");
    return *node;
  }

  void add_items(Node& target, const std::vector<Item>& items) {
    for (std::size_t k = 0; k < items.size(); ++k) count_object();
    target.items.insert(target.items.end(), items.begin(), items.end());
  }

  void make_tuple(std::vector<Item> items) {
    const std::uint32_t index = new_node(Node::Type::Tuple);
    for (std::size_t k = 0; k < items.size(); ++k) count_object();
    nodes_[index].items = std::move(items);
    push(node_item(index));
  }

  void memo_put(std::uint64_t index) {
    if (memo_.size() >= MAX_OBJECTS && !memo_.count(index)) malformed("memo too large");
    memo_[index] = top();
  }

  void memo_get(std::uint64_t index) {
    const auto it = memo_.find(index);
    if (it == memo_.end()) malformed("memo key " + std::to_string(index) + " is missing");
    push(it->second);
  }

  // ---- globals, reduce, persistent ids -----------------------------------------------------

  void push_global(std::string_view module, std::string_view name) {
    const std::uint32_t index = new_node(Node::Type::Global);
    Node& node = nodes_[index];
    if (module == "collections" && name == "OrderedDict") {
      node.global = GlobalId::OrderedDict;
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
      node.global = GlobalId::RebuildTensorV2;
    } else if (module == "torch" && dtype_by_storage_name(name)) {
      node.global = GlobalId::Storage;
      node.dtype = dtype_by_storage_name(name);
    } else {
      refuse("global '" + printable(module) + "." + printable(name) + "' is not allowed");
    }
    push(node_item(index));
  }

  static std::string global_name(const Node& node) {
    switch (node.global) {
      case GlobalId::OrderedDict: return "collections.OrderedDict";
      case GlobalId::RebuildTensorV2: return "torch._utils._rebuild_tensor_v2";
      case GlobalId::Storage: return "torch." + std::string(node.dtype->storage_name);
    }
    return "?";
  }

  void reduce() {
    const Item args = pop();
    const Item callable = pop();
    const Node* function = node_of(callable, Node::Type::Global);
    if (!function) malformed("REDUCE of an object that is not a class or function");
    const Node* arguments = node_of(args, Node::Type::Tuple);
    if (!arguments) malformed("REDUCE arguments are not a tuple");
    switch (function->global) {
      case GlobalId::OrderedDict: {
        if (!arguments->items.empty()) refuse("collections.OrderedDict called with arguments");
        const std::uint32_t index = new_node(Node::Type::Dict);
        nodes_[index].ordered = true;
        push(node_item(index));
        return;
      }
      case GlobalId::RebuildTensorV2: {
        const std::vector<Item> copy = arguments->items;
        push(node_item(rebuild_tensor(copy)));
        return;
      }
      case GlobalId::Storage: refuse("calling " + global_name(*function) + " is not allowed");
    }
  }

  std::vector<std::int64_t> int_tuple(const Item& item, const char* what) {
    const Node* tuple = node_of(item, Node::Type::Tuple);
    if (!tuple) malformed(std::string("tensor ") + what + " is not a tuple");
    if (tuple->items.size() > static_cast<std::size_t>(MAX_TENSOR_DIMS)) {
      malformed(std::string("tensor has too many dimensions"));
    }
    std::vector<std::int64_t> out;
    for (const Item& value : tuple->items) {
      if (value.tag != Item::Tag::Int || value.i < 0) malformed(std::string("bad tensor ") + what);
      out.push_back(value.i);
    }
    return out;
  }

  bool empty_dict(const Item& item) {
    const Node* dict = node_of(item, Node::Type::Dict);
    return dict && dict->items.empty();
  }

  // torch._utils._rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks[, metadata])
  std::uint32_t rebuild_tensor(const std::vector<Item>& args) {
    if (args.size() != 6 && args.size() != 7) malformed("_rebuild_tensor_v2 takes 6 or 7 arguments");
    const Node* storage = node_of(args[0], Node::Type::Storage);
    if (!storage) malformed("tensor without a storage");
    if (args[1].tag != Item::Tag::Int || args[1].i < 0) malformed("bad tensor storage offset");
    const std::int64_t offset = args[1].i;
    const std::vector<std::int64_t> sizes = int_tuple(args[2], "size");
    const std::vector<std::int64_t> strides = int_tuple(args[3], "stride");
    if (sizes.size() != strides.size()) malformed("tensor size and stride differ in length");
    if (args[4].tag != Item::Tag::Bool) malformed("bad tensor requires_grad");
    if (!empty_dict(args[5])) refuse("tensors with backward hooks are not allowed");
    if (args.size() == 7 && !empty_dict(args[6])) refuse("tensors with metadata are not allowed");

    const std::int64_t storage_numel = storage->tensor.numel();
    // The last element the view reaches must lie inside the storage.
    bool empty = false;
    for (const auto size : sizes) empty = empty || size == 0;
    if (empty) {
      if (offset > storage_numel) malformed("tensor offset lies outside its storage");
    } else {
      std::int64_t last = offset;
      for (std::size_t d = 0; d < sizes.size(); ++d) {
        std::int64_t step;
        if (checked_mul(sizes[d] - 1, strides[d], &step) ||
            checked_add(last, step, &last)) {
          malformed("tensor extent overflows");
        }
      }
      if (last >= storage_numel) malformed("tensor does not fit its storage");
      // Overlapping views (stride 0) may not hold more elements than their storage: any later
      // dense copy of such a view would allocate what the file merely declares.
      std::int64_t numel = 1;
      for (const auto size : sizes) {
        if (checked_mul(numel, size, &numel) || numel > storage_numel) {
          malformed("tensor has more elements than its storage");
        }
      }
    }
    at::Tensor view = storage->tensor.as_strided(sizes, strides, offset);
    const std::uint32_t index = new_node(Node::Type::Tensor);  // invalidates `storage`
    nodes_[index].tensor = std::move(view);
    return index;
  }

  // ('storage', torch.<Type>Storage, key, location, numel)
  void persistent_load() {
    const Item pid = pop();
    const Node* tuple = node_of(pid, Node::Type::Tuple);
    if (!tuple || tuple->items.size() != 5) malformed("unsupported persistent id");
    const std::vector<Item> fields = tuple->items;
    const Node* tag = node_of(fields[0], Node::Type::String);
    if (!tag || tag->text != "storage") malformed("unsupported persistent id");
    const Node* type = node_of(fields[1], Node::Type::Global);
    if (!type || type->global != GlobalId::Storage) malformed("persistent id without a storage class");
    const DtypeInfo* dtype = type->dtype;
    const Node* key_node = node_of(fields[2], Node::Type::String);
    if (!key_node || key_node->text.empty() || key_node->text.size() > MAX_STORAGE_KEY) {
      malformed("bad storage key");
    }
    for (const char c : key_node->text) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') malformed("bad storage key");
    }
    if (!node_of(fields[3], Node::Type::String)) malformed("bad storage location");
    if (fields[4].tag != Item::Tag::Int || fields[4].i < 0 ||
        fields[4].i > std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(dtype->item_size)) {
      malformed("bad storage size");
    }
    const std::string key = key_node->text;
    const std::int64_t numel = fields[4].i;

    const auto known = storages_.find(key);
    if (known != storages_.end()) {
      const Node& storage = nodes_[known->second];
      if (storage.dtype != dtype || storage.tensor.numel() != numel) {
        malformed("storage " + key + " is declared twice with different types or sizes");
      }
      push(node_item(known->second));
      return;
    }
    at::Tensor flat = load_storage_(key, *dtype, numel);
    const std::uint32_t index = new_node(Node::Type::Storage);
    nodes_[index].dtype = dtype;
    nodes_[index].text = key;
    nodes_[index].tensor = std::move(flat);
    storages_.emplace(key, index);
    push(node_item(index));
  }

  void build() {
    const Item state = pop();
    const Node* target = node_of(top(), Node::Type::Dict);
    if (!target || !target->ordered) refuse("BUILD is only allowed on collections.OrderedDict");
    // The state of a module's state dict is its `_metadata` attribute: layout versions that a
    // plain-data reader has no use for.
    if (state.tag != Item::Tag::None && !node_of(state, Node::Type::Dict)) {
      refuse("collections.OrderedDict state must be a dict");
    }
  }

  // ---- the decoding loop -------------------------------------------------------------------

  Item decode() {
    while (pos_ < data_.size()) {
      op_pos_ = pos_;
      const unsigned char op = byte();
      switch (op) {
        case 0x80: {  // PROTO
          if (byte() > 5) malformed("unsupported pickle protocol");
          break;
        }
        case 0x95: little(8); break;  // FRAME: framing is irrelevant to an in-memory reader
        case '.': {                   // STOP
          if (stack_.empty()) malformed("empty stack at STOP");
          return stack_.back();
        }
        case 'N': push(Item()); break;
        case 0x88:
        case 0x89: {
          Item item;
          item.tag = Item::Tag::Bool;
          item.b = op == 0x88;
          push(item);
          break;
        }
        case 'J': push_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4)))); break;
        case 'K': push_int(byte()); break;
        case 'M': push_int(static_cast<std::int64_t>(little(2))); break;
        case 0x8a: {  // LONG1
          const unsigned n = byte();
          if (n > 8) malformed("integer does not fit 64 bits");
          std::uint64_t v = n == 0 ? 0 : little(n);
          if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t{0} << (8 * n);
          push_int(static_cast<std::int64_t>(v));
          break;
        }
        case 'G': {  // BINFLOAT, big-endian
          need(8);
          std::uint64_t bits = 0;
          for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<unsigned char>(data_[pos_ + k]);
          pos_ += 8;
          Item item;
          item.tag = Item::Tag::Float;
          std::memcpy(&item.d, &bits, sizeof bits);
          push(item);
          break;
        }
        case 'X': push_string(take(little(4))); break;         // BINUNICODE
        case 0x8c: push_string(take(byte())); break;           // SHORT_BINUNICODE
        case 0x8d: push_string(take(little(8))); break;        // BINUNICODE8
        case '}': push(node_item(new_node(Node::Type::Dict))); break;
        case ']': push(node_item(new_node(Node::Type::List))); break;
        case ')': make_tuple({}); break;
        case '(':
          if (marks_.size() >= MAX_OBJECTS) malformed("too many marks");
          marks_.push_back(stack_.size());
          break;
        case 't': make_tuple(pop_mark()); break;
        case 0x85:
        case 0x86:
        case 0x87: {  // TUPLE1..3
          const std::size_t n = static_cast<std::size_t>(op - 0x84);
          std::vector<Item> items(n);
          for (std::size_t k = n; k > 0; --k) items[k - 1] = pop();
          make_tuple(std::move(items));
          break;
        }
        case 'l': {  // LIST
          std::vector<Item> items = pop_mark();
          const std::uint32_t index = new_node(Node::Type::List);
          add_items(nodes_[index], items);
          push(node_item(index));
          break;
        }
        case 'd': {  // DICT
          std::vector<Item> items = pop_mark();
          if (items.size() % 2 != 0) malformed("DICT with an odd number of items");
          const std::uint32_t index = new_node(Node::Type::Dict);
          add_items(nodes_[index], items);
          push(node_item(index));
          break;
        }
        case 'a': {  // APPEND
          const Item value = pop();
          add_items(container(top(), Node::Type::List, "APPEND"), {value});
          break;
        }
        case 'e': {  // APPENDS
          const std::vector<Item> items = pop_mark();
          add_items(container(top(), Node::Type::List, "APPENDS"), items);
          break;
        }
        case 's': {  // SETITEM
          const Item value = pop();
          const Item key = pop();
          add_items(container(top(), Node::Type::Dict, "SETITEM"), {key, value});
          break;
        }
        case 'u': {  // SETITEMS
          const std::vector<Item> items = pop_mark();
          if (items.size() % 2 != 0) malformed("SETITEMS with an odd number of items");
          add_items(container(top(), Node::Type::Dict, "SETITEMS"), items);
          break;
        }
        case 'q': memo_put(byte()); break;       // BINPUT
        case 'r': memo_put(little(4)); break;    // LONG_BINPUT
        case 0x94: memo_put(memo_.size()); break;  // MEMOIZE
        case 'h': memo_get(byte()); break;       // BINGET
        case 'j': memo_get(little(4)); break;    // LONG_BINGET
        case 'c': {                              // GLOBAL
          const std::string_view module = line();
          const std::string_view name = line();
          push_global(module, name);
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          const Item name = pop();
          const Item module = pop();
          const Node* name_node = node_of(name, Node::Type::String);
          const Node* module_node = node_of(module, Node::Type::String);
          if (!name_node || !module_node) malformed("STACK_GLOBAL needs two strings");
          const std::string module_text = module_node->text;
          const std::string name_text = name_node->text;
          push_global(module_text, name_text);
          break;
        }
        case 'R': reduce(); break;
        case 'Q': persistent_load(); break;
        case 'b': build(); break;
        case '0': pop(); break;  // POP
        case '1': pop_mark(); break;  // POP_MARK
        case '2': {  // DUP
          const Item copy = top();
          push(copy);
          break;
        }
        default: {
          if (const char* name = disallowed_opcode_name(op)) {
            refuse(std::string("pickle instruction ") + name + " is not allowed");
          }
          static const char* const HEX = "0123456789abcdef";
          malformed(std::string("unknown opcode 0x") + HEX[op >> 4] + HEX[op & 15]);
        }
      }
    }
    op_pos_ = pos_;
    malformed("no STOP instruction");
  }

  void push_int(std::int64_t value) {
    Item item;
    item.tag = Item::Tag::Int;
    item.i = value;
    push(item);
  }

  void push_string(std::string_view text) {
    if (!valid_utf8(text)) malformed("string is not valid UTF-8");
    const std::uint32_t index = new_node(Node::Type::String);
    nodes_[index].text = std::string(text);
    push(node_item(index));
  }

  // ---- building the plain tree -------------------------------------------------------------

  // Shared references may be expanded (a value fetched from the memo twice becomes two copies),
  // but only to about twice the size of the decoded objects: enough for any tree a pickler writes,
  // and a stop for a few bytes of memo references that would expand exponentially.
  void spend(std::size_t units) {
    budget_used_ += units;
    if (budget_used_ > budget_) {
      throw ValueError("Malformed pickle: its shared references expand beyond the size limit");
    }
  }

  ArchiveKey convert_key(const Item& item) {
    if (item.tag == Item::Tag::Int) return item.i;
    if (const Node* text = node_of(item, Node::Type::String)) {
      spend(text->text.size());
      return text->text;
    }
    throw ValueError("Malformed pickle: dict keys must be str or int");
  }

  ArchiveValue convert(const Item& item, int depth) {
    spend(1);
    switch (item.tag) {
      case Item::Tag::None: return ArchiveValue();
      case Item::Tag::Bool: return ArchiveValue(item.b);
      case Item::Tag::Int: return ArchiveValue(item.i);
      case Item::Tag::Float: return ArchiveValue(item.d);
      case Item::Tag::Node: break;
    }
    if (depth > MAX_NESTING_DEPTH) throw ValueError("Malformed pickle: nesting deeper than the limit");
    if (active_[item.node]) throw ValueError("Malformed pickle: a container contains itself");
    const Node& node = nodes_[item.node];
    switch (node.type) {
      case Node::Type::String: spend(node.text.size()); return ArchiveValue(node.text);
      case Node::Type::Tensor: return ArchiveValue(node.tensor);
      case Node::Type::Global:
        throw ValueError("Malformed pickle: " + global_name(node) + " is used as a value");
      case Node::Type::Storage:
        throw ValueError("Malformed pickle: a storage is used as a value");
      default: break;
    }
    active_[item.node] = true;
    ArchiveValue out;
    if (node.type == Node::Type::Dict) {
      ArchiveDict dict;
      dict.ordered = node.ordered;
      for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
        ArchiveKey key = convert_key(node.items[k]);
        dict.set(std::move(key), convert(node.items[k + 1], depth + 1));
      }
      out = ArchiveValue(std::move(dict));
    } else {
      ArchiveList items;
      items.reserve(node.items.size());
      for (const Item& child : node.items) items.push_back(convert(child, depth + 1));
      out = node.type == Node::Type::Tuple ? ArchiveValue::tuple(std::move(items)) : ArchiveValue(std::move(items));
    }
    active_[item.node] = false;
    return out;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t op_pos_ = 0;
  const StorageLoader& load_storage_;
  std::vector<Item> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, Item> memo_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::uint32_t> storages_;
  std::vector<bool> active_;
  std::size_t objects_ = 0;
  std::size_t budget_used_ = 0;
  std::size_t budget_ = 0;
};

}  // namespace

ArchiveValue unpickle_tree(std::string_view pickle, const StorageLoader& load_storage) {
  return Unpickler(pickle, load_storage).run();
}

}  // namespace ldv::models::io
