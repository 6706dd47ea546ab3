// The walk over an ONNX file before it is loaded: external tensor data only under the model's own directory,
// offsets and lengths inside the data file, and every truncation or hostile length an error, never a read past
// the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "local/onnx/external_data.h"

namespace onnx = travik::local::onnx;
namespace fs = std::filesystem;

namespace {

// Base-128, low seven bits first, with the top bit set on each byte that has another after it. 300
// gives 0xAC 0x02: its low bits are 0x2C, plus 0x80, and 300 >> 7 is 2. Zero still yields one
// byte, because the last push is outside the loop.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The key holds the field number above the three-bit wire type 2, length-delimited; then come the
// byte count and the bytes. Field 8 with "w" is 0x42 0x01 0x77.
std::string field(std::uint64_t number, const std::string& bytes) {
  return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}

// Offset and length travel as decimal text, which is why the cases below can write -1 or a number
// too large for 64 bits.
std::string entry(const std::string& key, const std::string& value) {
  return field(13, field(1, key) + field(2, value));
}

// ModelProto{graph{initializer{name, external_data..., data_location=EXTERNAL}}}, optionally with the tensor
// inside a node attribute's subgraph instead.
std::string model_with_tensor(const std::string& entries, bool in_subgraph = false) {
  const std::string tensor = field(8, "w") + entries + varint(14 << 3) + varint(1);
  std::string graph = field(5, tensor);
  // The wrapped graph replaces the plain one, so the tensor can be reached only by following node,
  // attribute and subgraph.
  if (in_subgraph) {
    const std::string attribute = field(1, "then_branch") + field(6, graph);
    graph = field(1, field(5, attribute));  // graph.node[0].attribute[0].g
  }
  return varint(1 << 3) + varint(9) + field(7, graph);  // ir_version, graph
}

class ExternalData : public ::testing::Test {
 protected:
  // Both data files hold 64 bytes. Since outside.bin exists, a refusal of it must come from where
  // it lies, not from a missing file. Each temporary stream closes at the end of its statement, so
  // the sizes are final before a test runs.
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("onnx_ext_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "model");
    std::ofstream(dir_ / "model" / "weights.bin") << std::string(64, 'x');
    std::ofstream(dir_ / "outside.bin") << std::string(64, 'x');
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(ExternalData, LocationsAndRanges) {
  struct Case {
    std::string entries;
    bool in_subgraph;
    const char* error;  // a part of the error text; nullptr: accepted
  };
  // Ranges are held against 64 bytes: 16+48 ends exactly at 64 and is accepted, 60+8 ends at 68
  // and is refused, and an offset of 65 without a length is reported as 65+0.
  const Case cases[] = {
      {entry("location", "weights.bin"), false, nullptr},
      {entry("location", "weights.bin") + entry("offset", "16") + entry("length", "48"), false, nullptr},
      {entry("location", "weights.bin"), true, nullptr},
      {entry("location", "../outside.bin"), false, "leaves the model's directory"},
      {entry("location", "../outside.bin"), true, "leaves the model's directory"},
      {entry("location", "sub/../../outside.bin"), false, "leaves the model's directory"},
      {entry("location", (fs::temp_directory_path() / "x.bin").string()), false, "is an absolute path"},
      {entry("location", ""), false, "is empty"},
      {entry("location", "missing.bin"), false, "names no readable file"},
      {entry("location", "weights.bin") + entry("offset", "60") + entry("length", "8"), false, "names bytes 60+8"},
      {entry("location", "weights.bin") + entry("offset", "65"), false, "names bytes 65+0"},
      {entry("location", "weights.bin") + entry("offset", "-1"), false, "not a number"},
      {entry("location", "weights.bin") + entry("length", "99999999999999999999999"), false, "not a number"},
  };
  for (const Case& c : cases) {
    auto checked = onnx::check_onnx_bytes(model_with_tensor(c.entries, c.in_subgraph), dir_ / "model");
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
      EXPECT_EQ(checked.error().rfind("external data of tensor \"w\" refused: location ", 0), 0u) << checked.error();
    }
  }
}

TEST_F(ExternalData, EveryTruncationIsAnErrorAndHostileLengthsAreRefused) {
  const std::string whole = model_with_tensor(entry("location", "weights.bin"), true);
  // The uncut file must pass first, or the refusals below would prove nothing about the cuts.
  ASSERT_TRUE(onnx::check_onnx_bytes(whole, dir_ / "model"));
  std::size_t refused = 0;
  // Some cuts fall on a field boundary: after two bytes, ir_version stands whole as a well-formed
  // message. Refusals are therefore counted, and more than half the cuts must give one.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    auto checked = onnx::check_onnx_bytes(std::string_view(whole).substr(0, cut), dir_ / "model");
    if (!checked) {
      ++refused;
      EXPECT_EQ(checked.error().rfind("malformed ONNX file: ", 0), 0u) << checked.error();
    }
  }
  EXPECT_GT(refused, whole.size() / 2);
  // Adding UINT64_MAX to a position would wrap, so a length has to be held against the bytes that
  // remain. A 64-bit varint takes at most ten bytes, so eleven continuation bytes cannot be one.
  const std::string hostile[] = {
      varint(7 << 3 | 2) + varint(UINT64_MAX),       // a length far past the end
      varint(7 << 3 | 2) + std::string(11, '\xff'),  // a varint that never ends
      varint(7 << 3 | 3),                            // groups are not ONNX
      varint(1 << 3 | 1) + "abc",                    // a fixed64 cut short
  };
  for (const std::string& bytes : hostile) {
    auto checked = onnx::check_onnx_bytes(bytes, dir_ / "model");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().rfind("malformed ONNX file: ", 0), 0u) << checked.error();
  }
  // Nesting deeper than any real graph is refused rather than followed.
  std::string graph = field(5, field(8, "w"));
  // Each round makes the graph a subgraph of a node's attribute, so the tensor ends up 100
  // subgraphs down.
  for (int i = 0; i < 100; ++i) graph = field(1, field(5, field(6, graph)));
  auto deep = onnx::check_onnx_bytes(field(7, graph), dir_ / "model");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested too deeply"), std::string::npos);
}

TEST_F(ExternalData, FilesThatCannotBeRead) {
  auto missing = onnx::check_onnx_file(dir_ / "model" / "none.onnx");
  ASSERT_FALSE(missing);
  // Opening the stream is enough to create a file of zero bytes, which must be reported as empty;
  // for the missing file above any error will do.
  std::ofstream(dir_ / "model" / "empty.onnx").flush();
  auto empty = onnx::check_onnx_file(dir_ / "model" / "empty.onnx");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("is empty"), std::string::npos);
}
