// NumPy .npy files: byte-identical headers, reading NumPy's files fully and mapped, refusals.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/npy.h"
#include "tests/models/io/io_test_support.h"

namespace ldv::models::io::test {
namespace {

struct NumpyFile {
  const char* name;
  at::ScalarType dtype;
  std::vector<std::int64_t> shape;
  std::vector<double> values;
};

const NumpyFile NUMPY_FILES[] = {
    {"np_f2.npy", at::kHalf, {2, 3}, {0.5, -1.0, 2.0, 65504.0, 0.0, -0.25}},
    {"np_f4.npy", at::kFloat, {3, 4}, {0, 0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75}},
    {"np_f8.npy", at::kDouble, {2}, {1e-300, -2.5}},
    {"np_i8.npy", at::kLong, {4}, {-4611686018427387904.0, -1, 0, 4611686018427387904.0}},
    {"np_i4.npy", at::kInt, {2, 2}, {1, -2, 3, -4}},
    {"np_u1.npy", at::kByte, {1, 3}, {0, 1, 255}},
    {"np_b1.npy", at::kBool, {4}, {1, 0, 0, 1}},
    {"np_scalar.npy", at::kFloat, {}, {7.5}},
    {"np_empty.npy", at::kFloat, {0, 5}, {}},
};

at::Tensor expected_tensor(const NumpyFile& file) {
  return at::tensor(file.values, at::kDouble).reshape(file.shape).to(file.dtype);
}

class NumpyFixture : public ::testing::TestWithParam<NumpyFile> {};

TEST_P(NumpyFixture, HeaderIsByteIdenticalToNumpys) {
  const std::string bytes = read_file_bytes(fixture(GetParam().name));
  const std::string header = format_npy_header(GetParam().dtype, GetParam().shape);
  EXPECT_EQ(header, bytes.substr(0, header.size()));
  EXPECT_EQ(header.size() % 64, 0u);
}

TEST_P(NumpyFixture, ReadsFullyAndMapped) {
  const at::Tensor expected = expected_tensor(GetParam());
  for (const at::Tensor& loaded : {load_npy(fixture(GetParam().name)), load_npy_mapped(fixture(GetParam().name))}) {
    EXPECT_EQ(loaded.scalar_type(), GetParam().dtype);
    EXPECT_EQ(loaded.sizes(), expected.sizes());
    EXPECT_TRUE(at::equal(loaded, expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Numpy, NumpyFixture, ::testing::ValuesIn(NUMPY_FILES),
                         [](const auto& info) {
                           const std::string name = info.param.name;  // np_<name>.npy
                           return name.substr(3, name.size() - 7);
                         });

TEST(Npy, ReadsVersionTwoHeaders) {
  EXPECT_TRUE(at::equal(load_npy(fixture("np_v2.npy")), at::tensor({1, 2, 3}, at::kLong)));
}

class NpyFiles : public ScratchDir {};

TEST_F(NpyFiles, RoundTripsEveryElementTypeAndMakesInputsContiguous) {
  for (const NumpyFile& file : NUMPY_FILES) {
    const at::Tensor tensor = expected_tensor(file);
    save_npy(path("a.npy"), tensor);
    EXPECT_TRUE(at::equal(load_npy(path("a.npy")), tensor)) << file.name;
    EXPECT_EQ(read_file_bytes(path("a.npy")), read_file_bytes(fixture(file.name))) << file.name;
  }
  const at::Tensor transposed = at::arange(12, at::kFloat).reshape({3, 4}).t();
  save_npy(path("t.npy"), transposed);
  EXPECT_TRUE(at::equal(load_npy_mapped(path("t.npy")), transposed));
  EXPECT_THROW(save_npy(path("x.npy"), at::ones({2}, at::kBFloat16)), TypeError);
  EXPECT_THROW(save_npy(path("x.npy"), at::ones({2}, at::kComplexFloat)), TypeError);
  EXPECT_FALSE(std::filesystem::exists(path("x.npy")));
}

TEST_F(NpyFiles, AMappedTensorKeepsItsMappingAliveAndNeverWritesTheFile) {
  save_npy(path("m.npy"), at::arange(1000, at::kFloat));
  at::Tensor view;
  {
    const at::Tensor mapped = load_npy_mapped(path("m.npy"));
    view = mapped.slice(0, 990);
  }
  std::filesystem::remove(path("m.npy"));  // the mapping outlives the name
  EXPECT_TRUE(at::equal(view, at::arange(990, 1000, at::kFloat)));

  save_npy(path("w.npy"), at::zeros({4}));
  at::Tensor writable = load_npy_mapped(path("w.npy"));
  writable.fill_(3.0);
  EXPECT_TRUE(at::equal(load_npy(path("w.npy")), at::zeros({4})));
}

TEST_F(NpyFiles, MappedWriterFillsTheFileInPlace) {
  {
    MappedNpyWriter writer = create_npy_mapped(path("f.npy"), at::kHalf, {3, 5});
    writer.tensor.slice(0, 0, 2).copy_(at::ones({2, 5}));
    writer.tensor[2].copy_(at::arange(5, at::kFloat));
    writer.flush();
  }
  const at::Tensor expected = at::cat({at::ones({2, 5}), at::arange(5, at::kFloat).unsqueeze(0)}).to(at::kHalf);
  EXPECT_TRUE(at::equal(load_npy(path("f.npy")), expected));
  EXPECT_EQ(create_npy_mapped(path("e.npy"), at::kFloat, {0, 7}).tensor.sizes(), at::IntArrayRef({0, 7}));
  EXPECT_EQ(load_npy(path("e.npy")).sizes(), at::IntArrayRef({0, 7}));
}

struct BadFile {
  const char* name;
  std::string bytes;  // empty: take the fixture named `source`
  const char* source;
  const char* reason;
};

std::string header_with(const std::string& dict) {
  std::string text = dict + "\n";
  std::string out = std::string("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.push_back(static_cast<char>(text.size() >> 8));
  return out + text;
}

const std::string F4_DATA(16, '\0');

class NpyRejects : public ScratchDir, public ::testing::WithParamInterface<BadFile> {};

TEST_P(NpyRejects, BadHeadersAndSizeMismatches) {
  const BadFile& bad = GetParam();
  const std::string bytes = bad.bytes.empty() ? read_file_bytes(fixture(bad.source)) : bad.bytes;
  write_file_bytes(path("bad.npy"), bytes);
  for (const auto load : {&load_npy, &load_npy_mapped}) {
    try {
      load(path("bad.npy"));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.reason), std::string::npos) << e.what();
    }
  }
}

const std::string GOOD_F4 = "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }";

INSTANTIATE_TEST_SUITE_P(
    Cases, NpyRejects,
    ::testing::Values(
        BadFile{"magic", "NUMPY\x01\x00", "", "not a .npy file"},
        BadFile{"version", std::string("\x93NUMPY\x04\x00\x10\x00", 10) + std::string(16, ' '), "",
                "unsupported format version 4.0"},
        BadFile{"header_past_end", std::string("\x93NUMPY\x01\x00\xff\x00{", 11), "", "truncated"},
        BadFile{"big_endian", "", "np_big_endian.npy", "big-endian element type '>f4'"},
        BadFile{"fortran", "", "np_fortran.npy", "Fortran-ordered"},
        BadFile{"complex", "", "np_complex.npy", "unsupported element type '<c8'"},
        BadFile{"structured", header_with("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }"),
                "", "structured"},
        BadFile{"missing_key", header_with("{'descr': '<f4', 'shape': (4,), }") + F4_DATA, "", "missing"},
        BadFile{"extra_key", header_with("{'descr': '<f4', 'fortran_order': False, 'shape': (4,), 'x': 1}"), "",
                "unexpected key 'x'"},
        BadFile{"duplicate_key", header_with("{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (4,)}"),
                "", "duplicate key 'descr'"},
        BadFile{"shape_not_tuple", header_with("{'descr': '<f4', 'fortran_order': False, 'shape': (4), }"), "",
                "shape is not a tuple"},
        BadFile{"negative_dim", header_with("{'descr': '<f4', 'fortran_order': False, 'shape': (-4,), }"), "",
                "non-negative integer"},
        BadFile{"overflow",
                header_with("{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 4), }"), "",
                "array too large"},
        BadFile{"trailing_text", header_with(GOOD_F4 + " junk") + F4_DATA, "", "text after the dictionary"},
        BadFile{"short_data", header_with(GOOD_F4) + std::string(15, '\0'), "",
                "holds 15 data bytes, but its header declares 16"},
        BadFile{"long_data", header_with(GOOD_F4) + std::string(17, '\0'), "", "holds 17 data bytes"},
        BadFile{"boolean_values",
                header_with("{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }") + std::string("\x01\x02", 2),
                "", "values other than 0 and 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Npy, MissingFilesAreFileNotFound) {
  EXPECT_THROW(load_npy("/nonexistent/a.npy"), FileNotFoundError);
  EXPECT_THROW(load_npy_mapped("/nonexistent/a.npy"), FileNotFoundError);
}

}  // namespace
}  // namespace ldv::models::io::test
