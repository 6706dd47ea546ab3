#pragma once
// The records of the multimodal chat engine's own interface: its chat input (a role, a text and images
// as bytes or file paths) and its outputs (usage, tool calls, a whole result, streamed chunks). The
// provider shell converts library messages into the inputs; the Python value classes mirror all of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/async_stream.h"
#include "local/shells/mistralrs_error.h"

namespace travik::local::shells {

// Variant order is each role's integer value.
enum class ChatRole { System, User, Assistant, Tool };

inline constexpr std::string_view kChatRoleNames[] = {"System", "User", "Assistant", "Tool"};

// Raw encoded image bytes (never decoded here) or a local path (never opened here).
struct InferenceImageSource {
  using Value = std::variant<std::string, std::filesystem::path>;
  Value value;

  static InferenceImageSource bytes(std::string data) { return {Value(std::in_place_index<0>, std::move(data))}; }
  static InferenceImageSource path(std::filesystem::path path) {
    return {Value(std::in_place_index<1>, std::move(path))};
  }
  bool is_bytes() const { return value.index() == 0; }
  std::string_view kind() const { return is_bytes() ? "bytes" : "path"; }

  friend bool operator==(const InferenceImageSource&, const InferenceImageSource&) = default;
};

struct InferenceImage {
  InferenceImageSource source;
  friend bool operator==(const InferenceImage&, const InferenceImage&) = default;
};

struct ChatMessageInput {
  ChatRole role = ChatRole::User;
  std::string text;
  std::vector<InferenceImage> images;  // in part order
  friend bool operator==(const ChatMessageInput&, const ChatMessageInput&) = default;
};

struct InferenceUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;  // as given, never computed
  float total_time_sec = 0.0F;
};

struct InferenceToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, kept unparsed
};

struct InferenceResult {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<InferenceToolCall> tool_calls;
  std::string finish_reason;
  std::string model;
  InferenceUsage usage;
};

struct InferenceChunk {
  std::optional<std::string> delta;
  std::optional<std::string> reasoning_delta;
  std::vector<InferenceToolCall> tool_calls;
  std::optional<std::string> finish_reason;
};

// The engine's own chunk stream: chunks, or one error that ends it.
using MistralRsEngineChunkStream = llm::AsyncStream<MistralRsResult<InferenceChunk>>;

}  // namespace travik::local::shells
