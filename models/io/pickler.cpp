#include "models/io/pickler.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "common/errors.h"
#include "models/io/dtypes.h"

namespace ldv::models::io {

namespace {

// Storages are copied byte for byte: the host must be little-endian like the format.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "tensor archives are little-endian"
#endif

// Python's batch size for APPENDS / SETITEMS.
constexpr std::size_t BATCH_SIZE = 1000;

class Pickler {
 public:
  PickledTree run(const ArchiveValue& value) {
    out_.push_back('\x80');  // PROTO 2
    out_.push_back('\x02');
    save(value);
    out_.push_back('.');  // STOP
    return PickledTree{std::move(out_), std::move(storages_)};
  }

 private:
  void put_u16(std::uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xff));
    out_.push_back(static_cast<char>(v >> 8));
  }
  void put_u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  // Every memoisable object gets the next memo slot, as in Python's pickler.
  std::uint32_t memoize() {
    const std::uint32_t slot = next_memo_++;
    if (slot < 256) {
      out_.push_back('q');  // BINPUT
      out_.push_back(static_cast<char>(slot));
    } else {
      out_.push_back('r');  // LONG_BINPUT
      put_u32(slot);
    }
    return slot;
  }

  void get(std::uint32_t slot) {
    if (slot < 256) {
      out_.push_back('h');  // BINGET
      out_.push_back(static_cast<char>(slot));
    } else {
      out_.push_back('j');  // LONG_BINGET
      put_u32(slot);
    }
  }

  // Globals and the constant strings of persistent ids are written once and fetched from the
  // memo afterwards, as Python does for the same objects.
  void save_shared(const std::string& memo_key, const std::function<void()>& write) {
    const auto it = shared_.find(memo_key);
    if (it != shared_.end()) {
      get(it->second);
      return;
    }
    write();
    shared_.emplace(memo_key, memoize());
  }

  void save_global(const std::string& module, const std::string& name) {
    save_shared("global:" + module + "." + name, [&] {
      out_.push_back('c');  // GLOBAL
      out_ += module;
      out_.push_back('\n');
      out_ += name;
      out_.push_back('\n');
    });
  }

  void save_constant_string(const std::string& text) {
    save_shared("str:" + text, [&] { write_string(text); });
  }

  void write_string(const std::string& text) {
    out_.push_back('X');  // BINUNICODE
    put_u32(static_cast<std::uint32_t>(text.size()));
    out_ += text;
  }

  void save_int(std::int64_t v) {
    if (v >= 0 && v <= 0xff) {
      out_.push_back('K');  // BININT1
      out_.push_back(static_cast<char>(v));
    } else if (v >= 0 && v <= 0xffff) {
      out_.push_back('M');  // BININT2
      put_u16(static_cast<std::uint16_t>(v));
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      out_.push_back('J');  // BININT
      put_u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    } else {
      // LONG1: the shortest two's-complement little-endian form.
      unsigned char bytes[8];
      const auto u = static_cast<std::uint64_t>(v);
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xff);
      int n = 8;
      while (n > 1) {
        const unsigned char top = bytes[n - 1];
        const bool next_negative = (bytes[n - 2] & 0x80) != 0;
        if ((top == 0x00 && !next_negative) || (top == 0xff && next_negative)) {
          --n;
        } else {
          break;
        }
      }
      out_.push_back('\x8a');
      out_.push_back(static_cast<char>(n));
      out_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
  }

  void save_double(double v) {
    out_.push_back('G');  // BINFLOAT, big-endian
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }

  void save_key(const ArchiveKey& key) {
    if (const auto* number = std::get_if<std::int64_t>(&key)) {
      save_int(*number);
    } else {
      write_string(std::get<std::string>(key));
      memoize();
    }
  }

  void save_list(const ArchiveList& items) {
    out_.push_back(']');  // EMPTY_LIST
    memoize();
    for (std::size_t start = 0; start < items.size(); start += BATCH_SIZE) {
      const std::size_t end = std::min(items.size(), start + BATCH_SIZE);
      if (end - start == 1) {
        save(items[start]);
        out_.push_back('a');  // APPEND
        continue;
      }
      out_.push_back('(');  // MARK
      for (std::size_t i = start; i < end; ++i) save(items[i]);
      out_.push_back('e');  // APPENDS
    }
  }

  void save_tuple_of(const ArchiveList& items) {
    if (items.empty()) {
      out_.push_back(')');  // EMPTY_TUPLE
      return;
    }
    if (items.size() > 3) out_.push_back('(');
    for (const auto& item : items) save(item);
    switch (items.size()) {
      case 1: out_.push_back('\x85'); break;  // TUPLE1
      case 2: out_.push_back('\x86'); break;  // TUPLE2
      case 3: out_.push_back('\x87'); break;  // TUPLE3
      default: out_.push_back('t'); break;    // TUPLE
    }
    memoize();
  }

  void save_int_tuple(at::IntArrayRef values) {
    ArchiveList items;
    items.reserve(values.size());
    for (const auto v : values) items.emplace_back(v);
    save_tuple_of(items);
  }

  void save_empty_ordered_dict() {
    save_global("collections", "OrderedDict");
    out_.push_back(')');  // EMPTY_TUPLE
    out_.push_back('R');  // REDUCE
    memoize();
  }

  void save_dict(const ArchiveDict& dict) {
    if (dict.ordered) {
      save_empty_ordered_dict();
    } else {
      out_.push_back('}');  // EMPTY_DICT
      memoize();
    }
    const auto& entries = dict.entries();
    for (std::size_t start = 0; start < entries.size(); start += BATCH_SIZE) {
      const std::size_t end = std::min(entries.size(), start + BATCH_SIZE);
      if (end - start == 1) {
        save_key(entries[start].first);
        save(entries[start].second);
        out_.push_back('s');  // SETITEM
        continue;
      }
      out_.push_back('(');  // MARK
      for (std::size_t i = start; i < end; ++i) {
        save_key(entries[i].first);
        save(entries[i].second);
      }
      out_.push_back('u');  // SETITEMS
    }
  }

  // torch._utils._rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks), the
  // storage being the persistent id ('storage', torch.<Type>Storage, key, 'cpu', numel).
  void save_tensor(const at::Tensor& input) {
    if (!input.defined()) throw TypeError("Cannot save an undefined tensor.");
    const DtypeInfo* info = dtype_info(input.scalar_type());
    if (!info) {
      throw TypeError(std::string("Cannot save a tensor of element type ") +
                      c10::toString(input.scalar_type()) + ".");
    }
    at::Tensor tensor = input.detach();
    if (!tensor.device().is_cpu()) tensor = tensor.cpu();
    tensor = tensor.contiguous();
    const std::string key = std::to_string(storages_.size());
    storages_.push_back(tensor);

    std::vector<std::int64_t> strides(static_cast<std::size_t>(tensor.dim()), 1);
    for (std::int64_t i = tensor.dim() - 2; i >= 0; --i) {
      strides[static_cast<std::size_t>(i)] =
          strides[static_cast<std::size_t>(i + 1)] * std::max<std::int64_t>(tensor.size(i + 1), 1);
    }

    save_global("torch._utils", "_rebuild_tensor_v2");
    out_.push_back('(');  // MARK: the argument tuple
    out_.push_back('(');  // MARK: the persistent id
    save_constant_string("storage");
    save_global("torch", std::string(info->storage_name));
    write_string(key);
    memoize();
    save_constant_string("cpu");
    save_int(tensor.numel());
    out_.push_back('t');
    memoize();
    out_.push_back('Q');  // BINPERSID
    save_int(0);
    save_int_tuple(tensor.sizes());
    save_int_tuple(strides);
    out_.push_back('\x89');  // NEWFALSE: requires_grad
    save_empty_ordered_dict();  // backward hooks
    out_.push_back('t');
    memoize();
    out_.push_back('R');  // REDUCE
    memoize();
  }

  void save(const ArchiveValue& value) {
    switch (value.kind()) {
      case ArchiveValue::Kind::None: out_.push_back('N'); return;
      case ArchiveValue::Kind::Bool: out_.push_back(value.as_bool() ? '\x88' : '\x89'); return;
      case ArchiveValue::Kind::Int: save_int(value.as_int()); return;
      case ArchiveValue::Kind::Double: save_double(value.as_double()); return;
      case ArchiveValue::Kind::String:
        write_string(value.as_string());
        memoize();
        return;
      case ArchiveValue::Kind::List: save_list(value.as_list()); return;
      case ArchiveValue::Kind::Tuple: save_tuple_of(value.as_tuple()); return;
      case ArchiveValue::Kind::Dict: save_dict(value.as_dict()); return;
      case ArchiveValue::Kind::Tensor: save_tensor(value.as_tensor()); return;
    }
  }

  std::string out_;
  std::vector<at::Tensor> storages_;
  std::uint32_t next_memo_ = 0;
  std::unordered_map<std::string, std::uint32_t> shared_;
};

}  // namespace

PickledTree pickle_tree(const ArchiveValue& value) { return Pickler().run(value); }

}  // namespace ldv::models::io
