/*
 * Looks through a GGUF file's metadata and tensor index for contents that would make llama.cpp
 * abort, without reading the tensor data. gguf_file_problem takes the file's size, opens it with
 * ggml's reader and runs three checks in turn; the first that returns a text decides the answer. A
 * key that is absent is not a problem to these checks, and leads to no finding.
 */
#include "local/llamacpp/gguf_check.h"

#include <gguf.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/utf8.h"
#include "local/llamacpp/abort_guard.h"

namespace travik::local::llamacpp {
namespace {

using GgufContext = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

std::optional<std::string> token_list_problem(const gguf_context* context) {
  const std::int64_t key = gguf_find_key(context, "tokenizer.ggml.tokens");
  if (key < 0) return std::nullopt;
  // The array test comes first because the element type can be asked only of an array.
  if (gguf_get_kv_type(context, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(context, key) != GGUF_TYPE_STRING) {
    return "tokenizer.ggml.tokens is not a list of strings";
  }
  const std::size_t count = gguf_get_arr_n(context, key);
  // llama.cpp keys its vocabulary by text and asserts that every entry made one key; it reads an empty entry as
  // "[EMPTY_<index>]".
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = gguf_get_arr_str(context, key, i);
    // The index makes each empty entry distinct: empty entries 3 and 7 become "[EMPTY_3]" and
    // "[EMPTY_7]" and do not clash, but a literal "[EMPTY_3]" elsewhere in the list clashes with
    // entry 3.
    if (text.empty()) text = fmt::format("[EMPTY_{}]", i);
    // When the text is already there, emplace leaves the map alone and `at` points to the earlier
    // entry, which gives the message both indexes.
    auto [at, inserted] = seen.emplace(text, i);
    if (!inserted) {
      return fmt::format("tokens {} and {} of tokenizer.ggml.tokens are the same text \"{}\"", at->second, i,
                         decode_utf8_lossy(text));
    }
  }
  return std::nullopt;
}

std::optional<std::string> tensor_data_problem(const gguf_context* context, std::uintmax_t file_size) {
  const std::size_t data = gguf_get_data_offset(context);
  const std::int64_t tensors = gguf_get_n_tensors(context);
  for (std::int64_t i = 0; i < tensors; ++i) {
    const std::size_t offset = gguf_get_tensor_offset(context, i);
    const std::size_t size = gguf_get_tensor_size(context, i);
    // Offsets count from the start of the data section. Subtracting step by step avoids sums of
    // values from the file that could wrap, and each test guards the next subtraction. With a file
    // of 5000 bytes, data at 1000 and offset 3000, 1000 bytes remain, so a size of 1500 is
    // reported and 1000 passes.
    if (data > file_size || offset > file_size - data || size > file_size - data - offset) {
      return fmt::format("the data of tensor '{}' lies past the end of the file", gguf_get_tensor_name(context, i));
    }
  }
  return std::nullopt;
}

// The layer counts llama.cpp asserts on as it reads the model's hyperparameters: the block count between 1 and its
// limit of 512 layers, and the next-token prediction layers no more than the blocks.
std::optional<std::string> layer_count_problem(const gguf_context* context) {
  constexpr std::uint64_t kMaxLayers = 512;
  const std::int64_t arch_key = gguf_find_key(context, "general.architecture");
  if (arch_key < 0 || gguf_get_kv_type(context, arch_key) != GGUF_TYPE_STRING) return std::nullopt;
  // The architecture's name prefixes the other keys: "llama" leads to "llama.block_count".
  const std::string arch = gguf_get_val_str(context, arch_key);
  const auto unsigned_value = [context](const std::string& name) -> std::optional<std::uint64_t> {
    const std::int64_t key = gguf_find_key(context, name.c_str());
    if (key < 0) return std::nullopt;
    // Each getter is valid only for its own stored type, so the type picks the getter and the
    // value is widened to 64 bits.
    switch (gguf_get_kv_type(context, key)) {
      case GGUF_TYPE_UINT8: return gguf_get_val_u8(context, key);
      case GGUF_TYPE_UINT16: return gguf_get_val_u16(context, key);
      case GGUF_TYPE_UINT32: return gguf_get_val_u32(context, key);
      case GGUF_TYPE_UINT64: return gguf_get_val_u64(context, key);
      // Negative values become 0 instead of wrapping to a huge number: a block count of -1 is then
      // reported as 0, and a prediction layer count of -1 passes.
      case GGUF_TYPE_INT8: return static_cast<std::uint64_t>(std::max<std::int64_t>(gguf_get_val_i8(context, key), 0));
      case GGUF_TYPE_INT16:
        return static_cast<std::uint64_t>(std::max<std::int64_t>(gguf_get_val_i16(context, key), 0));
      case GGUF_TYPE_INT32:
        return static_cast<std::uint64_t>(std::max<std::int64_t>(gguf_get_val_i32(context, key), 0));
      case GGUF_TYPE_INT64:
        return static_cast<std::uint64_t>(std::max<std::int64_t>(gguf_get_val_i64(context, key), 0));
      default: return std::nullopt;  // another type: llama.cpp refuses it with an error of its own
    }
  };
  const auto blocks = unsigned_value(arch + ".block_count");
  if (!blocks) return std::nullopt;
  // 512 passes and 513 is reported.
  if (*blocks == 0 || *blocks > kMaxLayers) {
    return fmt::format("{}.block_count is {}, not between 1 and {}", arch, *blocks, kMaxLayers);
  }
  if (const auto nextn = unsigned_value(arch + ".nextn_predict_layers"); nextn && *nextn > *blocks) {
    return fmt::format("{}.nextn_predict_layers is {}, more than the {} blocks", arch, *nextn, *blocks);
  }
  return std::nullopt;
}

}  // namespace

std::optional<GgufProblem> gguf_file_problem(const std::filesystem::path& path) {
  quiet_engine_aborts();
  std::error_code ec;
  // The error_code form does not throw for a missing file; that case comes back as unreadable.
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  const GgufProblem unreadable{true, "not a readable GGUF file (bad magic, version or index)"};
  if (ec) return unreadable;
  gguf_init_params params{true, nullptr};  // header, metadata and tensor index only
  GgufContext context(gguf_init_from_file(path.c_str(), params), &gguf_free);
  if (!context) return unreadable;
  // Later checks run only while nothing has been found, so a file with several faults is reported
  // by its first one.
  auto problem = token_list_problem(context.get());
  if (!problem) problem = layer_count_problem(context.get());
  if (!problem) problem = tensor_data_problem(context.get(), file_size);
  if (problem) return GgufProblem{false, std::move(*problem)};
  return std::nullopt;
}

}  // namespace travik::local::llamacpp
