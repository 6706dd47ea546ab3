#pragma once
// The option records of the local chat engines, as their Python option classes fill them. Nothing here is
// checked: each engine checks what it needs when it is built or loads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace travik::local {

struct LlamaCppOptions {
  std::optional<std::string> model_path;  // a GGUF file, or "org/repo/file.gguf" on the model hub
  std::optional<std::string> device;
  std::optional<std::string> quantization;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint32_t> n_gpu_layers;
  std::optional<std::filesystem::path> cache_dir;
};

struct CandleLlmOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> quantization;
  std::optional<std::string> revision;
  std::optional<std::uint64_t> context_length;
  std::optional<std::filesystem::path> cache_dir;
};

struct MistralRsOptions {
  std::string model_id;
  std::optional<std::string> quantization;  // text form ("q4_k_m")
  std::optional<std::string> device;        // text form ("cuda:0")
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<std::string> chat_template;
  std::optional<std::filesystem::path> cache_dir;
  bool vision = false;  // not settable from Python
};

}  // namespace travik::local
