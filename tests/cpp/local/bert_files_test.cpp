// The files of a BERT model as read here: safetensors headers and data under hostile lengths and offsets,
// half-precision widening, and config.json's required keys, types and repeated keys.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "local/bert/bert_config.h"
#include "local/bert/safetensors.h"

namespace travik::local::bert {
namespace {

// Lays out a file image: eight bytes of header length, the header text, then the tensor data. The
// length is passed apart from the header so that a test can declare one that disagrees with the
// text that follows.
std::vector<std::byte> bytes_of(std::uint64_t header_length, const std::string& header, const std::string& data) {
  std::vector<std::byte> out(8);
  // Byte i takes bits 8*i to 8*i+7, so the lowest byte comes first whatever the host's byte order:
  // 1000 (0x3E8) becomes E8 03 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((header_length >> (8 * i)) & 0xFFU);
  for (char c : header) out.push_back(static_cast<std::byte>(c));
  for (char c : data) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Declares the true header length, so the length checks pass and an error can only come from the
// JSON or the entries in it.
std::vector<std::byte> file_of(const std::string& header, const std::string& data) {
  return bytes_of(header.size(), header, data);
}

// Copies the floats as they lie in memory, four bytes each. The format is little-endian, so the
// bytes match it on a little-endian host.
std::string floats(std::initializer_list<float> values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// The four ranges lie back to back and fill the 24 data bytes exactly: a takes 0 to 8, h 8 to 14,
// b 14 to 16 and i 16 to 24. The __metadata__ entry isn't a tensor, so the expected count is 4,
// not 5.
TEST(Safetensors, ReadsF32F16AndBf16) {
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("h":{"dtype":"F16","shape":[3],"data_offsets":[8,14]},"b":{"dtype":"BF16","shape":[1],"data_offsets":[14,16]},)"
      R"("i":{"dtype":"I64","shape":[1],"data_offsets":[16,24]}})";
  // F16: 1.0 (0x3C00), -2.0 (0xC000), smallest subnormal (0x0001); BF16: 1.5 (0x3FC0).
  std::string data = floats({1.5F, -0.25F});
  // The explicit length is needed because the bytes hold NULs. Built from the literal alone, the
  // string would end at its first byte and be empty, and the later offsets would no longer fit the
  // data.
  data += std::string("\x00\x3C\x00\xC0\x01\x00", 6);
  data += std::string("\xC0\x3F", 2);
  // The I64 tensor still needs its eight bytes. Its header entry is accepted like the others, and
  // the dtype is refused only when read_f32 is asked for it.
  data += std::string(8, '\0');
  auto file = SafetensorsFile::from_bytes(file_of(header, data));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->tensors().size(), 4U);
  EXPECT_EQ(*file->read_f32("a"), (std::vector<float>{1.5F, -0.25F}));
  auto half = *file->read_f32("h");
  EXPECT_EQ(half[0], 1.0F);
  EXPECT_EQ(half[1], -2.0F);
  // The smallest F16 subnormal is 2^-24, about 5.96e-08. It has a zero exponent field, so widening
  // must not add the implicit leading one that normal values such as 1.0 have.
  EXPECT_FLOAT_EQ(half[2], 5.9604645e-08F);
  EXPECT_EQ(*file->read_f32("b"), std::vector<float>{1.5F});
  EXPECT_EQ(file->read_f32("i").error(), "tensor i has dtype I64, not a floating type");
  EXPECT_EQ(file->read_f32("missing").error(), "cannot find tensor missing");
}

TEST(Safetensors, HostileFilesAreErrors) {
  // Consistent in itself, since two F32 elements need the 8 bytes that [0, 8] covers. It fails
  // only because its row supplies 4 data bytes.
  const std::string ok_entry = R"("t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    const char* error;
  };
  // Rows go from the length prefix through the JSON to single entries. In the first length row the
  // file is 8 + 2 = 10 bytes. In the second, adding the 8 prefix bytes to the 64-bit maximum would
  // wrap to 7, so a plain bounds comparison on the sum would pass. The overflowing shape is
  // similar: 2^32 times 2^32 already wraps to 0. The offsets [8, 0] both lie within the 8 data
  // bytes, so that row fails on their order alone.
  const Case cases[] = {
      {"empty", {}, "file too short for a safetensors header (0 bytes)"},
      {"short", std::vector<std::byte>(5), "file too short for a safetensors header (5 bytes)"},
      {"length past the end", bytes_of(1000, "{}", ""),
       "safetensors header length 1000 runs past the end of the file (10 bytes)"},
      {"huge length", bytes_of(std::numeric_limits<std::uint64_t>::max(), "{}", ""),
       "safetensors header length 18446744073709551615 is too large"},
      {"not json", file_of("{not json", ""), "safetensors header is not a JSON object"},
      {"an array", file_of("[1,2]", ""), "safetensors header is not a JSON object"},
      {"offsets past the data", file_of("{" + ok_entry + "}", std::string(4, '\0')),
       "tensor \"t\": data_offsets [0, 8] lie outside the 4 data bytes"},
      {"reversed offsets", file_of(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::string(8, '\0')),
       "tensor \"t\": data_offsets [8, 0] lie outside the 8 data bytes"},
      {"shape and offsets disagree",
       file_of(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "tensor \"t\": data_offsets cover 8 bytes, the shape needs 3 elements of 4"},
      {"overflowing shape",
       file_of(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,8]}})",
               std::string(8, '\0')),
       "tensor \"t\": shape overflows"},
      {"negative dim", file_of(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "tensor \"t\": shape holds a value that is not a size"},
      {"negative offset", file_of(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[-8,0]}})", std::string(8, '\0')),
       "tensor \"t\": data_offsets are not sizes"},
      {"unknown dtype", file_of(R"({"t":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "tensor \"t\": unknown dtype Q4"},
      {"no offsets", file_of(R"({"t":{"dtype":"F32","shape":[2]}})", std::string(8, '\0')),
       "tensor \"t\": missing data_offsets"},
      {"entry not an object", file_of(R"({"t":3})", ""), "tensor \"t\": entry is not an object"},
  };
  for (const Case& c : cases) {
    auto file = SafetensorsFile::from_bytes(c.bytes);
    // Stops the test at a row that is wrongly accepted, because error() may not be read from a
    // result that holds a value. A differing text is reported and the loop goes on.
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_EQ(file.error(), c.error) << c.name;
  }
}

TEST(Safetensors, MissingFileIsAnError) {
  auto file = SafetensorsFile::open("/nonexistent/model.safetensors");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "cannot open /nonexistent/model.safetensors: No such file or directory");
}

// Writes the twelve fields less the one named by key, then puts extra unchanged before the closing
// brace, so extra must start with its own comma. Naming a field in both arguments replaces its
// value; an empty key leaves nothing out, so a field given in extra then appears twice.
std::string config_without(const std::string& key, const std::string& extra = "") {
  // The values are raw JSON text, which is why the string value carries its own quotes. The hidden
  // size 8 divides by 2 heads, so the full set passes the check across fields.
  const std::pair<const char*, const char*> fields[] = {
      {"vocab_size", "30"},           {"hidden_size", "8"},
      {"num_hidden_layers", "1"},     {"num_attention_heads", "2"},
      {"intermediate_size", "16"},    {"hidden_act", "\"gelu\""},
      {"hidden_dropout_prob", "0.1"}, {"max_position_embeddings", "16"},
      {"type_vocab_size", "2"},       {"initializer_range", "0.02"},
      {"layer_norm_eps", "1e-12"},    {"pad_token_id", "0"}};
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (name == key) continue;
    // A length above 1 means a field already follows the brace. Testing the text rather than the
    // loop position keeps the commas right when the first field, vocab_size, is the one left out.
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", name, value);
  }
  return out + extra + "}";
}

TEST(BertConfigParse, RequiredKeysTypesAndRepeats) {
  // Optional keys are read when present, and the unknown key "other" is ignored rather than
  // refused.
  auto full = BertConfig::parse(config_without("", R"(,"model_type":"bert","use_cache":true,"other":[1])"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->hidden_size, 8U);
  EXPECT_EQ(full->model_type, "bert");
  EXPECT_TRUE(full->use_cache);

  // The last two rows differ in kind: "[]" is valid JSON of the wrong type, while "{" doesn't
  // parse at all. The row with 3 heads has well-typed fields and fails only because 8 is not a
  // multiple of 3.
  const std::pair<std::string, const char*> cases[] = {
      {config_without("pad_token_id"), "missing field `pad_token_id`"},
      {config_without("vocab_size"), "missing field `vocab_size`"},
      {config_without("", R"(,"hidden_size":8)"), "duplicate field `hidden_size`"},
      {config_without("hidden_size", R"(,"hidden_size":"8")"),
       "invalid type for `hidden_size`: expected a non-negative integer"},
      {config_without("hidden_size", R"(,"hidden_size":-8)"),
       "invalid type for `hidden_size`: expected a non-negative integer"},
      {config_without("layer_norm_eps", R"(,"layer_norm_eps":"x")"),
       "invalid type for `layer_norm_eps`: expected a number"},
      {config_without("hidden_act", R"(,"hidden_act":"swish")"), "unknown variant `swish` for `hidden_act`"},
      {config_without("", R"(,"position_embedding_type":"relative_key")"),
       "unsupported `position_embedding_type` relative_key: only absolute positions"},
      {config_without("num_attention_heads", R"(,"num_attention_heads":3)"),
       "hidden_size 8 is not a positive multiple of num_attention_heads 3"},
      {"[]", "config.json is not a JSON object"},
      {"{", "config.json is not valid JSON"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = BertConfig::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace travik::local::bert
