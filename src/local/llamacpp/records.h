#pragma once
// The llama.cpp engine's own inference records: text-only chat messages in, results and streamed chunks out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace travik::local::llamacpp {

// The variant order is the value the Python enum shows.
enum class LlamaCppChatRole { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_name(LlamaCppChatRole role);

struct LlamaCppChatMessage {
  LlamaCppChatRole role = LlamaCppChatRole::User;
  std::string text;
};

struct LlamaCppInferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0.0f;  // the sampling loop only, not the prompt's evaluation
};

struct LlamaCppInferenceResult {
  std::string finish_reason;  // "stop" or "length"
  std::string model;          // the loaded file's name
  std::optional<std::string> content;
  LlamaCppInferenceUsage usage;
};

// A text chunk has a delta and no finish reason; the last chunk the reverse.
struct LlamaCppInferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> finish_reason;
};

}  // namespace travik::local::llamacpp
