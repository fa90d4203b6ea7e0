// The restricted pickle reader on hand-made pickles: what it refuses, what it treats as damage,
// and how it rebuilds tensors from storages.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "models/io/archive.h"
#include "models/io/unpickler.h"

namespace ldv::models::io::test {
namespace {

using namespace std::string_view_literals;  // raw opcodes contain NUL bytes

// Writes pickle opcodes by name, so that each case reads like the pickle it is.
class Pickle {
 public:
  Pickle() = default;
  Pickle& raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }
  Pickle& op(char code) {
    out_.push_back(code);
    return *this;
  }
  Pickle& proto(int version) { return op('\x80').op(static_cast<char>(version)); }
  Pickle& global(std::string_view module, std::string_view name) {
    return op('c').raw(module).op('\n').raw(name).op('\n');
  }
  Pickle& str(std::string_view text) {
    op('X');
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
    return raw(text);
  }
  Pickle& integer(std::int64_t v) {
    op('\x8a').op('\x08');
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
    return *this;
  }
  Pickle& ints(std::initializer_list<std::int64_t> values) {
    mark();
    for (const auto v : values) integer(v);
    return op('t');
  }
  Pickle& mark() { return op('('); }
  Pickle& put(int slot) { return op('q').op(static_cast<char>(slot)); }
  Pickle& get(int slot) { return op('h').op(static_cast<char>(slot)); }
  Pickle& stop() { return op('.'); }

  // ('storage', torch.<type>, key, 'cpu', numel) BINPERSID
  Pickle& storage(std::string_view type, std::string_view key, std::int64_t numel) {
    return mark().str("storage").global("torch", type).str(key).str("cpu").integer(numel).op('t').op('Q');
  }
  // _rebuild_tensor_v2(<storage>, offset, size, stride, False, OrderedDict())
  Pickle& tensor(std::string_view type, std::string_view key, std::int64_t numel, std::int64_t offset,
                 std::initializer_list<std::int64_t> size, std::initializer_list<std::int64_t> stride) {
    global("torch._utils", "_rebuild_tensor_v2").mark();
    storage(type, key, numel).integer(offset).ints(size).ints(stride).op('\x89');
    return global("collections", "OrderedDict").op(')').op('R').op('t').op('R');
  }

  std::string bytes() const { return out_; }

 private:
  std::string out_;
};

// Serves storages whose element i holds the value i; counts the loads.
struct FakeStorages {
  int loads = 0;
  StorageLoader loader() {
    return [this](const std::string&, const DtypeInfo& dtype, std::int64_t numel) {
      ++loads;
      return at::arange(numel, at::kDouble).to(dtype.scalar_type);
    };
  }
};

ArchiveValue decode(const std::string& pickle) {
  FakeStorages storages;
  return unpickle_tree(pickle, storages.loader());
}

TEST(Unpickler, RebuildsTensorsAsViewsThatShareTheirStorage) {
  FakeStorages storages;
  const std::string pickle = Pickle()
                                 .proto(2)
                                 .op(']')
                                 .mark()
                                 .tensor("FloatStorage", "0", 12, 0, {3, 4}, {4, 1})
                                 .tensor("FloatStorage", "0", 12, 1, {3, 2}, {1, 3})  // same storage again
                                 .tensor("HalfStorage", "1", 0, 0, {0, 5}, {5, 1})
                                 .op('e')
                                 .stop()
                                 .bytes();
  const ArchiveList items = unpickle_tree(pickle, storages.loader()).as_list();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(storages.loads, 2);  // each key is read once
  const at::Tensor a = items[0].as_tensor();
  const at::Tensor b = items[1].as_tensor();
  EXPECT_TRUE(at::equal(a, at::arange(12, at::kFloat).reshape({3, 4})));
  EXPECT_EQ(b.storage().data(), a.storage().data());
  EXPECT_TRUE(at::equal(b, at::tensor({1, 4, 2, 5, 3, 6}, at::kFloat).reshape({3, 2})));
  EXPECT_EQ(items[2].as_tensor().scalar_type(), at::kHalf);
  EXPECT_EQ(items[2].as_tensor().sizes(), at::IntArrayRef({0, 5}));
}

TEST(Unpickler, KeepsReferenceSemanticsOfTheMemo) {
  // A list appended to its parent and filled afterwards through the memo is seen filled, and a
  // list referenced twice yields two equal copies.
  const std::string filled_later = Pickle().proto(2).op(']').put(0)
                                       .op(']').put(1).op('a')          // outer.append(inner)
                                       .get(1).integer(5).op('a').op('0')  // inner.append(5)
                                       .stop().bytes();
  EXPECT_EQ(decode(filled_later), (ArchiveList{ArchiveList{5}}));
  const std::string shared = Pickle().proto(2).op(']').mark()
                                 .op(']').put(0).integer(5).op('a')
                                 .get(0)
                                 .op('e').stop().bytes();
  EXPECT_EQ(decode(shared), (ArchiveList{ArchiveList{5}, ArchiveList{5}}));
}

struct Refusal {
  const char* name;
  std::string pickle;
  const char* detail;
};

class UnpicklerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(UnpicklerRefuses, NamingWhatIsOutsideThePlainDataSet) {
  try {
    decode(GetParam().pickle);
    ADD_FAILURE() << "accepted";
  } catch (const UntrustedArchiveError& e) {
    EXPECT_EQ(e.detail(), GetParam().detail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpicklerRefuses,
    ::testing::Values(
        Refusal{"global", Pickle().proto(2).global("builtins", "eval").str("1").op('\x85').op('R').stop().bytes(),
                "global 'builtins.eval' is not allowed"},
        Refusal{"stack_global", Pickle().proto(4).str("os").str("system").op('\x93').stop().bytes(),
                "global 'os.system' is not allowed"},
        Refusal{"torch_class", Pickle().proto(2).global("torch._utils", "_rebuild_parameter").stop().bytes(),
                "global 'torch._utils._rebuild_parameter' is not allowed"},
        Refusal{"unprintable", Pickle().proto(2).global("a\x01", "b").stop().bytes(), "global 'a\\x01.b' is not allowed"},
        Refusal{"inst", Pickle().proto(0).mark().raw("ibuiltins\nlist\n").stop().bytes(),
                "pickle instruction INST is not allowed"},
        Refusal{"newobj", Pickle().proto(2).global("collections", "OrderedDict").op(')').op('\x81').stop().bytes(),
                "pickle instruction NEWOBJ is not allowed"},
        Refusal{"bytes", Pickle().proto(3).raw("B\x01\x00\x00\x00" "a"sv).stop().bytes(),
                "pickle instruction BINBYTES is not allowed"},
        Refusal{"call_storage", Pickle().proto(2).global("torch", "FloatStorage").op(')').op('R').stop().bytes(),
                "calling torch.FloatStorage is not allowed"},
        Refusal{"ordered_dict_args",
                Pickle().proto(2).global("collections", "OrderedDict").op(']').op('\x85').op('R').stop().bytes(),
                "collections.OrderedDict called with arguments"},
        Refusal{"build_plain_dict", Pickle().proto(2).op('}').op('}').op('b').stop().bytes(),
                "BUILD is only allowed on collections.OrderedDict"},
        Refusal{"tensor_hooks",
                Pickle().proto(2).global("torch._utils", "_rebuild_tensor_v2").mark()
                    .storage("FloatStorage", "0", 1).integer(0).ints({1}).ints({1}).op('\x89')
                    .op('}').str("h").op('N').op('s').op('t').op('R').stop().bytes(),
                "tensors with backward hooks are not allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Damage {
  const char* name;
  std::string pickle;
  const char* reason;
};

class UnpicklerRejects : public ::testing::TestWithParam<Damage> {};

TEST_P(UnpicklerRejects, MalformedInputAsAValueError) {
  try {
    decode(GetParam().pickle);
    ADD_FAILURE() << "accepted";
  } catch (const UntrustedArchiveError& e) {
    ADD_FAILURE() << "reported as untrusted: " << e.what();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

std::string nested_lists(int depth) {
  Pickle p;
  p.proto(2);
  for (int i = 0; i < depth; ++i) p.op(']');
  for (int i = 1; i < depth; ++i) p.op('a');
  return p.stop().bytes();
}

// Each list holds the previous one twice: 2^40 elements once expanded.
std::string doubling_lists() {
  Pickle p;
  p.proto(2).op(']').put(0);
  for (int i = 1; i <= 40; ++i) p.op(']').mark().get(i - 1).get(i - 1).op('e').put(i);
  return p.stop().bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpicklerRejects,
    ::testing::Values(
        Damage{"empty", "", "no STOP"},
        Damage{"no_stop", Pickle().proto(2).op('N').bytes(), "no STOP"},
        Damage{"empty_stack", Pickle().proto(2).stop().bytes(), "empty stack"},
        Damage{"huge_string", Pickle().proto(2).raw("X\xff\xff\xff\x7f").raw("abc").bytes(), "truncated"},
        Damage{"truncated_int", Pickle().proto(2).raw("J\x01\x02").bytes(), "truncated"},
        Damage{"memo_missing", Pickle().proto(2).get(5).stop().bytes(), "memo key 5 is missing"},
        Damage{"underflow", Pickle().proto(2).op('a').stop().bytes(), "stack underflow"},
        Damage{"underflow_past_mark", Pickle().proto(2).op(']').mark().op('a').stop().bytes(), "stack underflow"},
        Damage{"append_to_tuple", Pickle().proto(2).op(')').op('N').op('a').stop().bytes(), "APPEND on a wrong object"},
        Damage{"wide_long", Pickle().proto(2).raw("\x8a\x09").raw(std::string(9, '\x01')).stop().bytes(),
               "does not fit 64 bits"},
        Damage{"bad_utf8", Pickle().proto(2).str("\xc3\x28").stop().bytes(), "not valid UTF-8"},
        Damage{"surrogate", Pickle().proto(2).str("\xed\xa0\x80").stop().bytes(), "not valid UTF-8"},
        Damage{"unknown_opcode", Pickle().proto(2).op('\xff').bytes(), "unknown opcode 0xff"},
        Damage{"protocol", Pickle().proto(9).stop().bytes(), "unsupported pickle protocol"},
        Damage{"float_key", Pickle().proto(2).op('}').raw("G\x3f\xf0\x00\x00\x00\x00\x00\x00"sv).op('N').op('s').stop().bytes(),
               "dict keys must be str or int"},
        Damage{"cycle", Pickle().proto(2).op(']').put(0).get(0).op('a').stop().bytes(), "contains itself"},
        Damage{"too_deep", nested_lists(MAX_NESTING_DEPTH + 5), "nesting deeper"},
        Damage{"expansion", doubling_lists(), "expand beyond"},
        Damage{"global_line", Pickle().proto(2).raw("c").raw(std::string(300, 'a')).raw("\nb\n").bytes(), "bad GLOBAL name"},
        Damage{"tensor_past_storage",
               Pickle().proto(2).tensor("FloatStorage", "0", 6, 1, {2, 3}, {3, 1}).stop().bytes(),
               "does not fit its storage"},
        Damage{"tensor_overflow",
               Pickle().proto(2).tensor("FloatStorage", "0", 6, 0, {3, 2}, {INT64_MAX / 2 + 1, 1}).stop().bytes(),
               "overflows"},
        Damage{"expanded_view",
               Pickle().proto(2).tensor("FloatStorage", "0", 2, 0, {1000000, 1000000}, {0, 0}).stop().bytes(),
               "more elements than its storage"},
        Damage{"empty_tensor_offset",
               Pickle().proto(2).tensor("FloatStorage", "0", 6, 7, {0}, {1}).stop().bytes(), "outside its storage"},
        Damage{"size_stride_rank",
               Pickle().proto(2).tensor("FloatStorage", "0", 6, 0, {2, 3}, {1}).stop().bytes(), "differ in length"},
        Damage{"negative_size",
               Pickle().proto(2).tensor("FloatStorage", "0", 6, 0, {-1}, {1}).stop().bytes(), "bad tensor size"},
        Damage{"storage_key",
               Pickle().proto(2).tensor("FloatStorage", "../x", 6, 0, {6}, {1}).stop().bytes(), "bad storage key"},
        Damage{"storage_numel",
               Pickle().proto(2).tensor("DoubleStorage", "0", INT64_MAX / 4, 0, {1}, {1}).stop().bytes(),
               "bad storage size"},
        Damage{"storage_redeclared",
               Pickle().proto(2).op(']').mark().tensor("FloatStorage", "0", 6, 0, {6}, {1})
                   .tensor("HalfStorage", "0", 6, 0, {6}, {1}).op('e').stop().bytes(),
               "declared twice"},
        Damage{"storage_as_value", Pickle().proto(2).storage("FloatStorage", "0", 1).stop().bytes(),
               "a storage is used as a value"},
        Damage{"class_as_value", Pickle().proto(2).global("collections", "OrderedDict").stop().bytes(),
               "collections.OrderedDict is used as a value"},
        Damage{"persistent_id", Pickle().proto(2).str("module").op('Q').stop().bytes(), "unsupported persistent id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unpickler, AcceptsTheInstructionsOfEveryPickleProtocol) {
  // Protocol 0/1 containers, framing, MEMOIZE, POP, POP_MARK and DUP are plain too.
  const std::string pickle = Pickle()
                                 .proto(4)
                                 .raw("\x95\x00\x00\x00\x00\x00\x00\x00\x00"sv)  // FRAME
                                 .mark().raw("\x8c\x01k").op('\x94').raw("K\x07").op('d')  // {'k': 7}
                                 .mark().raw("K\x01").op('2').op('l')                      // [1, 1]
                                 .op('N').op('0')                                          // pushed, popped
                                 .mark().op('N').op('1')                                   // marked, dropped
                                 .op('\x86').stop().bytes();
  EXPECT_EQ(decode(pickle), ArchiveValue::tuple({ArchiveDict{{"k", 7}}, ArchiveList{1, 1}}));
}

}  // namespace
}  // namespace ldv::models::io::test
