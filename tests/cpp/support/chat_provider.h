#pragma once
// Shared by the chat provider suites: the request most cases send, one call run to its end, reading a
// whole stream, and the one-line summary of an error that the status tables compare.

#include <string>
#include <vector>

#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/stream_chunk.h"
#include "support/run_task.h"

namespace travik::testing {

// One user message, "hi"; kHelloMessages is how a Chat Completions body carries it.
inline llm::CompletionRequest hello() { return llm::CompletionRequest::of({llm::ChatMessage::user("hi")}); }
inline constexpr const char* kHelloMessages = R"("messages":[{"content":"hi","role":"user"}])";

inline llm::LlmResult<llm::CompletionResponse> complete(llm::CompletionModel& model,
                                                        llm::CompletionRequest request = hello()) {
  return run(model.complete(std::move(request)));
}

inline llm::LlmResult<llm::CompletionStream> open_stream(llm::CompletionModel& model,
                                                         llm::CompletionRequest request = hello()) {
  return run(model.stream(std::move(request)));
}

// Every item of the stream, errors included, in order.
inline std::vector<llm::LlmResult<llm::StreamChunk>> drain(llm::CompletionStream stream) {
  return run([](llm::CompletionStream s) -> asio::awaitable<std::vector<llm::LlmResult<llm::StreamChunk>>> {
    std::vector<llm::LlmResult<llm::StreamChunk>> items;
    while (auto item = co_await s.next()) items.push_back(std::move(*item));
    co_return items;
  }(std::move(stream)));
}

inline const char* kind_name(llm::TravikError::Kind kind) {
  using K = llm::TravikError::Kind;
  switch (kind) {
    case K::Auth: return "Auth";
    case K::RateLimit: return "RateLimit";
    case K::Timeout: return "Timeout";
    case K::Provider: return "Provider";
    case K::ProviderHttp: return "ProviderHttp";
    case K::Validation: return "Validation";
    case K::ContentPolicy: return "ContentPolicy";
    case K::Unsupported: return "Unsupported";
    case K::Serialization: return "Serialization";
    case K::Request: return "Request";
    case K::Completion: return "Completion";
    case K::Compute: return "Compute";
    case K::Media: return "Media";
    case K::Tool: return "Tool";
  }
  return "?";
}

// "Kind: display text", plus the payload a status table cares about.
inline std::string summary(const llm::TravikError& error) {
  std::string out = std::string(kind_name(error.kind())) + ": " + error.display();
  if (const auto* limit = error.get_if<llm::TravikError::RateLimit>())
    out += " | retry_after_ms=" + (limit->retry_after_ms ? std::to_string(*limit->retry_after_ms) : "none");
  if (const auto* http = error.get_if<llm::ProviderHttpError>())
    out += " | " + http->provider + " " + std::to_string(http->status) + " " + http->endpoint +
           " raw_body=" + (http->raw_body.empty() ? "empty" : "kept");
  return out;
}

}  // namespace travik::testing
