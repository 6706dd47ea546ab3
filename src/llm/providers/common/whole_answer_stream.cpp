// Whole JSON answers to stream requests: detection, reading, and the answer as a chunk.
#include "llm/providers/common/whole_answer_stream.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <utility>

#include "base/ascii_case.h"
#include "base/json/record.h"
#include "llm/provider_http_error.h"
#include "llm/providers/common/body_chunk_stream.h"

namespace travik::llm::providers {
namespace {

// Does its work in the first next(): reads the body, lets `read_` turn the text into items and
// queues them. Later calls take from the front of the queue, so items come out in the reader's
// order.
class WholeAnswerSource final : public CompletionStream::Source {
 public:
  WholeAnswerSource(net::http::ByteStream body, std::uint64_t max_body_bytes, WholeAnswerReader read)
      : body_(std::move(body)), max_body_bytes_(max_body_bytes), read_(std::move(read)) {}

  asio::awaitable<std::optional<LlmResult<StreamChunk>>> next() override {
    if (!read_done_) {
      // Set before the first suspension, so a call after a failed read does not read again: it
      // finds the queue empty and ends the stream after that one error.
      read_done_ = true;
      auto failure = co_await read_body();
      body_ = net::http::ByteStream();
      if (failure) co_return stream_error(std::move(*failure));
      for (auto& item : read_(text_)) items_.push_back(std::move(item));
      text_ = std::string();
    }
    co_return try_next();  // with nothing left, the end
  }

  // Once the body is read, the items left are all at hand.
  std::optional<LlmResult<StreamChunk>> try_next() override {
    // Before the first next() the queue is empty too, so nullopt from here means nothing at hand,
    // not yet the end.
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  // Reads the body into text_; the failure's text when it cannot.
  asio::awaitable<std::optional<std::string>> read_body() {
    while (auto piece = co_await body_.next()) {
      if (!*piece) co_return std::move(piece->error());
      // Subtracting keeps the check free of overflow, and it cannot wrap because text_ stays
      // within the cap. With a cap of 10 and 8 bytes held, a piece of 2 is taken and one of 3
      // refused.
      if ((*piece)->size() > max_body_bytes_ - text_.size())
        co_return fmt::format("response body exceeds the limit of {} bytes", max_body_bytes_);
      text_ += **piece;
    }
    co_return std::nullopt;
  }

  net::http::ByteStream body_;
  std::uint64_t max_body_bytes_;
  WholeAnswerReader read_;
  std::string text_;
  std::deque<LlmResult<StreamChunk>> items_;
  bool read_done_ = false;
};

}  // namespace

bool is_json_answer(const net::http::HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!equals_ascii_ignore_case(name, "content-type")) continue;
    // The first Content-Type decides. Parameters and surrounding blanks go first:
    // "application/json ; charset=utf-8" is compared as "application/json". Without a ';', find
    // gives npos and substr keeps the whole value.
    std::string_view type = std::string_view(value).substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    std::size_t first = type.find_first_not_of(" \t");
    type = first == std::string_view::npos ? std::string_view() : type.substr(first);
    constexpr std::string_view kApplication = "application/";
    constexpr std::string_view kJsonSuffix = "+json";
    if (equals_ascii_ignore_case(type, "application/json")) return true;
    // The length test comes first so that the suffix offset cannot wrap and prefix and suffix
    // cannot overlap: they take 12 and 5 characters, so a type needs at least 17.
    return type.size() >= kApplication.size() + kJsonSuffix.size() &&
           equals_ascii_ignore_case(type.substr(0, kApplication.size()), kApplication) &&
           equals_ascii_ignore_case(type.substr(type.size() - kJsonSuffix.size()), kJsonSuffix);
  }
  return false;
}

CompletionStream whole_answer_stream(net::http::ByteStream body, std::uint64_t max_body_bytes, WholeAnswerReader read) {
  return CompletionStream(std::make_unique<WholeAnswerSource>(std::move(body), max_body_bytes, std::move(read)));
}

StreamChunk chunk_of_response(CompletionResponse response) {
  StreamChunk chunk;
  chunk.delta = std::move(response.content);
  chunk.tool_calls = std::move(response.tool_calls);
  chunk.finish_reason = std::move(response.finish_reason);
  if (response.reasoning) chunk.reasoning_delta = std::move(response.reasoning->text);
  chunk.citations = std::move(response.citations);
  chunk.artifacts = std::move(response.artifacts);
  chunk.usage = response.usage;
  chunk.cost = response.cost;
  return chunk;
}

std::optional<std::string> error_object_message(std::string_view body, std::string_view secret) {
  Json value;
  if (!json::parse_json(body, value)) return std::nullopt;
  return error_object_message(value, secret);
}

std::optional<std::string> error_object_message(const Json& value, std::string_view secret) {
  if (!value.is_object()) return std::nullopt;
  auto error = value.find("error");
  // A null member counts as no error, so an answer that carries "error": null is still read as an
  // answer.
  if (error == value.end() || error->is_null()) return std::nullopt;
  std::string message;
  if (error->is_string()) {
    message = error->get<std::string>();
  } else if (auto text = error->is_object() ? error->find("message") : error->end();
             error->is_object() && text != error->end() && text->is_string()) {
    message = text->get<std::string>();
  } else {
    // Covers an object whose "message" is absent or not a string, as well as arrays, numbers and
    // booleans.
    message = error->dump();
  }
  // Redaction comes last so that it covers the message whichever branch produced it.
  return provider_error::redact_secret(std::move(message), secret);
}

}  // namespace travik::llm::providers
