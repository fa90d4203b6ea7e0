// Writing and reading PyTorch archives, checked against files written by stock PyTorch.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <caffe2/serialize/in_memory_adapter.h>
#include <caffe2/serialize/inline_container.h>

#include "common/fs.h"
#include "models/io/archive.h"
#include "tests/models/io/io_test_support.h"

namespace ldv::models::io::test {
namespace {

at::Tensor values(std::vector<double> data, std::vector<std::int64_t> shape, at::ScalarType type) {
  return at::tensor(data, at::kDouble).reshape(shape).to(type);
}

ArchiveList int_list(std::int64_t n) {
  ArchiveList items;
  for (std::int64_t i = 0; i < n; ++i) items.emplace_back(i);
  return items;
}

// The C++ twin of exact_tree() in data/make_fixtures.py.
ArchiveValue exact_tree() {
  ArchiveDict ordered{{"zz", 1}, {"ones", at::ones({2})}};
  ordered.ordered = true;
  ArchiveDict deep{
      {"inner", ArchiveDict{{"list", ArchiveList{1, ArchiveList{2, ArchiveList{3}}}}, {"nothing", ArchiveValue::tuple({})}}},
      {"more", ArchiveList{ArchiveDict{{"x", 1.25}}}},
  };
  return ArchiveDict{
      {"f32", values({1.0, -2.5, 3.25, 0.0, 1e-3, 7.0}, {2, 3}, at::kFloat)},
      {"f16", values({0.5, -1.0, 65504.0}, {3}, at::kHalf)},
      {"f64", values({3.141592653589793}, {1}, at::kDouble)},
      {"i64", values({-1099511627776.0, 0, 1099511627776.0}, {3}, at::kLong)},
      {"i32", values({-7, 8}, {1, 2}, at::kInt)},
      {"u8", values({0, 128, 255}, {3}, at::kByte)},
      {"b", values({1, 0, 1}, {3}, at::kBool)},
      {"zero_dim", values({2.5}, {}, at::kFloat)},
      {"no_rows", at::zeros({0, 4})},
      {"ints", ArchiveList{0, 255, 256, 65535, 65536, -1, std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1,
                           std::int64_t{1} << 62, INT64_MIN}},
      {"reals", ArchiveList{1.5, -0.0, 1e300}},
      {"words", "Grüße, 世界 🎮"},
      {"trio", ArchiveValue::tuple({true, false, nullptr})},
      {"pair", ArchiveValue::tuple({1, 2})},
      {"four", ArchiveValue::tuple({1, 2, 3, 4})},
      {"deep", deep},
      {"od", ordered},
      {"by_index", ArchiveDict{{0, "first"}, {7, ArchiveList{1, 2}}, {-3, nullptr}}},
      {"many", int_list(1200)},
  };
}

TEST(ArchiveWriter, ReproducesTheBytesOfPythonTorchSave) {
  // Same pickle opcodes, memo numbering, record order and zip layout as torch.save.
  const std::string expected = read_file_bytes(fixture("py_exact.pt"));
  const std::string written = archive_to_bytes(exact_tree());
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

TEST(ArchiveReader, ReadsThePythonTwinOfTheExactTree) {
  EXPECT_EQ(load_archive(fixture("py_exact.pt")), exact_tree());
}

class StockPyTorchFile : public ::testing::TestWithParam<const char*> {};

TEST_P(StockPyTorchFile, DecodesEveryPlainType) {
  const ArchiveValue root = load_archive(fixture(GetParam()));
  const ArchiveDict& d = root.as_dict();
  EXPECT_FALSE(d.ordered);

  EXPECT_TRUE(at::equal(d.at("float32").as_tensor(), values({1.0, -2.5, 3.25, 0.0, 1e-3, 7.0}, {2, 3}, at::kFloat)));
  EXPECT_EQ(d.at("float16").as_tensor().scalar_type(), at::kHalf);
  EXPECT_EQ(d.at("float16").as_tensor()[2].item<float>(), 65504.0f);
  EXPECT_EQ(d.at("int64").as_tensor()[0].item<std::int64_t>(), -(std::int64_t{1} << 40));
  EXPECT_EQ(d.at("bool").as_tensor().scalar_type(), at::kBool);
  EXPECT_EQ(d.at("uint8").as_tensor()[2].item<std::uint8_t>(), 255);
  EXPECT_EQ(d.at("scalar").as_tensor().dim(), 0);
  EXPECT_EQ(d.at("empty").as_tensor().sizes(), at::IntArrayRef({0, 4}));

  // Layouts are kept: a transposed tensor stays a strided view, and two views of one storage still
  // share it.
  const at::Tensor transposed = d.at("transposed").as_tensor();
  EXPECT_EQ(transposed.strides(), at::IntArrayRef({1, 3}));
  EXPECT_EQ(transposed[2][1].item<float>(), 5.0f);
  const at::Tensor view_a = d.at("view_a").as_tensor();
  const at::Tensor view_b = d.at("view_b").as_tensor();
  EXPECT_TRUE(at::equal(view_a, at::arange(2, 5, at::kFloat)));
  EXPECT_EQ(view_a.storage().data(), view_b.storage().data());
  EXPECT_EQ(view_a.storage_offset(), 2);

  const ArchiveList& numbers = d.at("numbers").as_list();
  const std::vector<std::int64_t> ints{0, 255, 256, 65535, 65536, -1, std::int64_t{1} << 31,
                                       -(std::int64_t{1} << 31) - 1, std::int64_t{1} << 62, INT64_MIN};
  for (std::size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(numbers[i].as_int(), ints[i]) << i;
  EXPECT_EQ(numbers[10].as_double(), 1.5);
  EXPECT_TRUE(std::signbit(numbers[11].as_double()));

  EXPECT_EQ(d.at("text").as_string(), "Grüße, 世界 🎮");
  EXPECT_EQ(d.at("flags"), ArchiveValue::tuple({true, false, nullptr}));
  EXPECT_EQ(d.at("nested").as_dict().at("a").as_dict().at("b"), (ArchiveList{1, ArchiveList{2, ArchiveList{3}}}));
  const ArchiveDict& ordered = d.at("ordered").as_dict();
  EXPECT_TRUE(ordered.ordered);
  EXPECT_EQ(std::get<std::string>(ordered.entries()[0].first), "z");
  EXPECT_EQ(d.at("int_keys").as_dict().at(-3), ArchiveValue());
  EXPECT_EQ(d.at("int_keys").as_dict().at(7), (ArchiveList{1, 2}));
  EXPECT_EQ(d.at("long_list"), ArchiveValue(int_list(1200)));
}

INSTANTIATE_TEST_SUITE_P(Protocols, StockPyTorchFile, ::testing::Values("py_plain.pt", "py_plain_protocol4.pt"));

TEST(ArchiveReader, ReadsAModuleStateDictAndAnOptimizerCheckpoint) {
  const ArchiveDict state = load_archive(fixture("py_state_dict.pt")).as_dict();
  EXPECT_TRUE(state.ordered);  // its _metadata (applied by BUILD) is dropped
  std::vector<std::string> keys;
  for (const auto& [key, value] : state) keys.push_back(std::get<std::string>(key));
  EXPECT_EQ(keys, (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias"}));
  EXPECT_EQ(state.at("0.weight").as_tensor().sizes(), at::IntArrayRef({2, 3}));

  const ArchiveDict checkpoint = load_archive(fixture("py_checkpoint.pt")).as_dict();
  const ArchiveDict& optimizer = checkpoint.at("optimizer_state").as_dict();
  const ArchiveDict& moments = optimizer.at("state").as_dict();
  ASSERT_EQ(moments.size(), 4u);
  EXPECT_TRUE(moments.at(0).as_dict().at("exp_avg").is_tensor());
  EXPECT_EQ(optimizer.at("param_groups").as_list()[0].as_dict().at("params"), (ArchiveList{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(optimizer.at("param_groups").as_list()[0].as_dict().at("weight_decay").as_double(), 0.05);
  EXPECT_TRUE(checkpoint.at("val_loss").is_none());
  EXPECT_TRUE(checkpoint.at("scheduler_state").is_dict());
}

class ArchiveFiles : public ScratchDir {};

TEST_F(ArchiveFiles, RoundTripsTensorsAsCompactContiguousCopies) {
  const at::Tensor base = at::arange(24, at::kFloat).reshape({4, 6});
  const at::Tensor strided = base.t().slice(0, 1, 4);  // non-contiguous view of a larger storage
  const at::Tensor tracked = at::ones({3}).requires_grad_(true);
  const ArchiveValue tree = ArchiveDict{{"strided", strided}, {"tracked", tracked}, {"complete", base}};
  save_archive(path("m.pt"), tree);

  const ArchiveDict loaded = load_archive(path("m.pt")).as_dict();
  const at::Tensor copy = loaded.at("strided").as_tensor();
  EXPECT_TRUE(at::equal(copy, strided));
  EXPECT_TRUE(copy.is_contiguous());
  EXPECT_EQ(copy.storage().nbytes(), static_cast<std::size_t>(strided.numel()) * 4);  // not the whole base
  EXPECT_FALSE(loaded.at("tracked").as_tensor().requires_grad());
  EXPECT_TRUE(at::equal(loaded.at("complete").as_tensor(), base));
}

TEST_F(ArchiveFiles, ReplacesTheTargetAtomicallyAndLeavesNoTemporaryFile) {
  save_archive(path("sub/dir/model.pt"), ArchiveDict{{"v", 1}});
  save_archive(path("sub/dir/model.pt"), ArchiveDict{{"v", 2}});
  EXPECT_EQ(load_archive(path("sub/dir/model.pt")).as_dict().at("v").as_int(), 2);

  // A tree that cannot be written fails before the target is touched.
  EXPECT_THROW(save_archive(path("sub/dir/model.pt"), ArchiveDict{{"c", at::ones({2}, at::kComplexFloat)}}), TypeError);
  EXPECT_EQ(load_archive(path("sub/dir/model.pt")).as_dict().at("v").as_int(), 2);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path("sub/dir"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"model.pt"});
}

TEST_F(ArchiveFiles, ReportsWriteAndOpenFailures) {
  write_file_bytes(path("blocker"), "x");
  EXPECT_THROW(save_archive(path("blocker/model.pt"), ArchiveValue(1)), RuntimeError);
  EXPECT_THROW(load_archive(path("missing.pt")), FileNotFoundError);
  EXPECT_THROW(save_archive(path("u.pt"), ArchiveValue(at::Tensor())), TypeError);
}

TEST(ArchiveReader, RefusesClassesOutsideThePlainDataSetNamingThem) {
  const struct {
    const char* file;
    const char* global;
  } cases[] = {
      {"py_counter.pt", "global 'collections.Counter' is not allowed"},
      {"py_module.pt", "global 'torch.nn.modules.linear.Linear' is not allowed"},
  };
  for (const auto& c : cases) {
    try {
      load_archive(fixture(c.file));
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const UntrustedArchiveError& e) {
      EXPECT_EQ(e.detail(), c.global);
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace ldv::models::io::test
