/*
 * Writes the Chat Completions request once for each of the three dialects. One private writer
 * walks the request and emits members to an abstract encoder, and the two public functions differ
 * only in the encoder they pass: one collects a Json value, the other appends text. Since the text
 * encoder gets no chance to sort, the writer's statement order is the wire order, so a new member
 * has to be inserted at its alphabetical place or the two forms diverge.
 */
#include "llm/providers/openai/openai_chat_body.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "llm/provider_id.h"
#include "llm/providers/openai/openai_format_render.h"
#include "llm/providers/openai/response_format_wire.h"

namespace travik::llm::providers {
namespace {

// Picks the provider id under which write_messages renders the messages, so the dialect also
// decides their shape, not just the top-level keys.
ProviderId payload_provider(ChatDialect dialect) {
  switch (dialect) {
    case ChatDialect::OpenAi: return ProviderId::OpenAi;
    case ChatDialect::OpenAiCompat: return ProviderId::OpenAiCompat;
    case ChatDialect::Azure: return ProviderId::Azure;
  }
  // Reached only by a value outside the enumerators; a new dialect needs its own case or it would
  // render as OpenAi.
  return ProviderId::OpenAi;
}

// Nested objects follow the sorted order too: "description", "name", "parameters" inside
// "function", and "function" before "type".
void write_tool(json::Encoder& out, const ToolDefinition& tool) {
  out.begin_object();
  out.key("function");
  out.begin_object();
  out.key("description");
  out.write_string(tool.description);
  out.key("name");
  out.write_string(tool.name);
  out.key("parameters");
  out.write_value(tool.parameters.get());
  out.end_object();
  out.key("type");
  out.write_string("function");
  out.end_object();
}

// Members in sorted key order, the order a Json object keeps: the text and the value read alike. Single-precision
// options travel as the double they widen to; a NaN or infinity is written as null.
void write_chat_body(json::Encoder& out, std::string_view default_model, const CompletionRequest& request, bool stream,
                     ChatDialect dialect) {
  // An Azure request names no model in its body, and the same flag holds back the audio, image and
  // modality options even when the request sets them.
  const bool deployment = dialect == ChatDialect::Azure;
  out.begin_object();
  if (!deployment && request.audio_config) {
    out.key("audio");
    out.write_value(request.audio_config->get());
  }
  if (!deployment && request.image_config) {
    out.key("image_config");
    out.write_value(request.image_config->get());
  }
  if (request.max_tokens) {
    // Either spelling sorts between "image_config" and "messages", so one position serves both
    // dialects. A limit of 100 becomes "max_tokens": 100 for a compatible service and
    // "max_completion_tokens": 100 otherwise.
    out.key(dialect == ChatDialect::OpenAiCompat ? "max_tokens" : "max_completion_tokens");
    out.write_u64(*request.max_tokens);
  }
  out.key("messages");
  openai_format::write_messages(out, request.messages, payload_provider(dialect));
  if (!deployment && request.modalities) {
    out.key("modalities");
    out.begin_array();
    for (const std::string& modality : *request.modalities) out.write_string(modality);
    out.end_array();
  }
  if (!deployment) {
    out.key("model");
    out.write_string(request.model ? std::string_view(*request.model) : default_model);
  }
  if (request.response_format) {
    out.key("response_format");
    out.write_value(response_format_member(request.response_format->get()));
  }
  out.key("stream");
  out.write_bool(stream);
  // OpenAI and Azure count a stream's tokens only when asked; compatible services keep the plain body.
  if (stream && dialect != ChatDialect::OpenAiCompat) {
    out.key("stream_options");
    out.begin_object();
    out.key("include_usage");
    out.write_bool(true);
    out.end_object();
  }
  if (request.temperature) {
    out.key("temperature");
    out.write_f32(*request.temperature);
  }
  // An empty tool list leaves the key out instead of sending an empty array.
  if (!request.tools.empty()) {
    out.key("tools");
    out.begin_array();
    for (const ToolDefinition& tool : request.tools) write_tool(out, tool);
    out.end_array();
  }
  if (request.top_p) {
    out.key("top_p");
    out.write_f32(*request.top_p);
  }
  out.end_object();
}

}  // namespace

Json build_chat_body(std::string_view default_model, const CompletionRequest& request, bool stream,
                     ChatDialect dialect) {
  json::ValueEncoder encoder;
  write_chat_body(encoder, default_model, request, stream, dialect);
  Json body;
  encoder.take(body);
  return body;
}

std::string chat_body_text(std::string_view default_model, const CompletionRequest& request, bool stream,
                           ChatDialect dialect) {
  std::string text;
  // Only a starting capacity to spare the first reallocations; longer bodies grow the string as
  // usual.
  text.reserve(256);
  json::TextEncoder encoder(text);
  write_chat_body(encoder, default_model, request, stream, dialect);
  return text;
}

}  // namespace travik::llm::providers
