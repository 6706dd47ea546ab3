#include "llm/providers/openai/openai_chat_body.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "llm/provider_id.h"
#include "llm/providers/openai/openai_format_render.h"
#include "llm/providers/openai/response_format_wire.h"

namespace travik::llm::providers {
namespace {

// Single-precision options travel as the double they widen to; a NaN or infinity is written as null.
Json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

ProviderId payload_provider(ChatDialect dialect) {
  switch (dialect) {
    case ChatDialect::OpenAi: return ProviderId::OpenAi;
    case ChatDialect::OpenAiCompat: return ProviderId::OpenAiCompat;
    case ChatDialect::Azure: return ProviderId::Azure;
  }
  return ProviderId::OpenAi;
}

Json tool_json(const ToolDefinition& tool) {
  return {{"function", {{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters.get()}}},
          {"type", "function"}};
}

}  // namespace

Json build_chat_body(std::string_view default_model, const CompletionRequest& request, bool stream,
                     ChatDialect dialect) {
  const bool deployment = dialect == ChatDialect::Azure;
  Json body = Json::object();
  body["messages"] = openai_format::messages_to_json(request.messages, payload_provider(dialect));
  body["stream"] = stream;
  // OpenAI and Azure count a stream's tokens only when asked; compatible services keep the plain body.
  if (stream && dialect != ChatDialect::OpenAiCompat) body["stream_options"] = {{"include_usage", true}};
  if (!deployment) body["model"] = request.model ? *request.model : std::string(default_model);
  if (request.max_tokens) {
    body[dialect == ChatDialect::OpenAiCompat ? "max_tokens" : "max_completion_tokens"] = *request.max_tokens;
  }
  if (request.temperature) body["temperature"] = widened(*request.temperature);
  if (request.top_p) body["top_p"] = widened(*request.top_p);
  if (request.response_format) body["response_format"] = response_format_member(request.response_format->get());
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDefinition& tool : request.tools) tools.push_back(tool_json(tool));
    body["tools"] = std::move(tools);
  }
  if (!deployment) {
    if (request.modalities) body["modalities"] = *request.modalities;
    if (request.image_config) body["image_config"] = request.image_config->get();
    if (request.audio_config) body["audio"] = request.audio_config->get();
  }
  return body;
}

}  // namespace travik::llm::providers
