// Anthropic server-sent events into stream chunks: line framing, event reading, tool-call assembly.
#include "llm/providers/anthropic/anthropic_stream.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "base/json/valid_text.h"
#include "base/utf8_chars.h"
#include "base/white_space.h"
#include "llm/pricing/registry.h"

namespace travik::llm::providers::anthropic {
namespace {

constexpr std::string_view kStreamTarget = "travik_llm::providers::anthropic";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kEndTurn = "end_turn";
// Model output can be personal: a warning shows only this much of a line, and its length.
constexpr std::size_t kLoggedPrefix = 64;

ChunkItem chunk_with(std::optional<std::string> StreamChunk::*member, std::string text) {
  StreamChunk chunk;
  chunk.*member = std::move(text);
  return chunk;
}

}  // namespace

std::optional<ChunkItem> StreamEventReader::next_stream_event() {
  while (auto line = lines_.next_line()) {
    std::string_view trimmed = trim_white_space(*line);
    // Trimmed first, so "data:" with nothing after it has lost its space and is passed over like any other line.
    if (!trimmed.starts_with(kDataPrefix)) continue;
    if (auto item = read_payload(trim_white_space(trimmed.substr(kDataPrefix.size())))) return item;
  }
  return std::nullopt;
}

std::optional<ChunkItem> StreamEventReader::read_payload(std::string_view payload) {
  saw_event_ = true;
  auto event = json::from_valid_utf8_text<StreamEvent>(payload);
  if (!event) {
    std::string reason = event.error().display();
    TRAVIK_WARN(kStreamTarget, "failed to parse Anthropic SSE event", diag::display("error", reason),
                diag::field("data", utf8_first_bytes(payload, kLoggedPrefix)), diag::field("data_len", payload.size()));
    return stream_error("failed to parse SSE event: " + reason);
  }
  return apply(event->value());
}

std::optional<ChunkItem> StreamEventReader::apply(StreamEvent::Value& event) {
  if (auto* start = std::get_if<MessageStart>(&event)) {
    stop_reason_.reset();
    model_ = start->message.model;
    usage_.reset();
    if (start->message.usage)
      usage_ = TokenUsage{.prompt_tokens = start->message.usage->input_tokens,
                          .completion_tokens = start->message.usage->output_tokens};
    return std::nullopt;
  }
  if (auto* start = std::get_if<ContentBlockStart>(&event)) {
    const auto& block = start->content_block.value();
    if (const auto* tool = std::get_if<StartToolUse>(&block)) {
      open_.push_back(OpenToolUse{tool->id, tool->name, {}});
    } else if (const auto* thinking = std::get_if<StartThinking>(&block)) {
      if (!thinking->thinking.empty()) return chunk_with(&StreamChunk::reasoning_delta, thinking->thinking);
    } else if (std::holds_alternative<StartRedactedThinking>(block)) {
      return chunk_with(&StreamChunk::reasoning_delta, "[redacted]");
    }
    return std::nullopt;  // a text block's initial text comes again in its deltas
  }
  if (auto* delta = std::get_if<ContentBlockDelta>(&event)) {
    const auto& piece = delta->delta.value();
    if (const auto* text = std::get_if<TextDelta>(&piece)) return chunk_with(&StreamChunk::delta, text->text);
    if (const auto* thinking = std::get_if<ThinkingDelta>(&piece))
      return chunk_with(&StreamChunk::reasoning_delta, thinking->thinking);
    if (const auto* json = std::get_if<InputJsonDelta>(&piece)) {
      if (!open_.empty()) open_.back().input_json.append(json->partial_json);
    }
    return std::nullopt;  // signatures are not passed on
  }
  if (std::holds_alternative<ContentBlockStop>(event)) return close_tool_use();
  if (auto* message = std::get_if<MessageDelta>(&event)) {
    // The output count here is the running total of the message.
    if (message->usage) usage_.emplace(usage_.value_or(TokenUsage{})).completion_tokens = message->usage->output_tokens;
    if (!message->delta.stop_reason) return std::nullopt;
    stop_reason_ = message->delta.stop_reason;
    return chunk_with(&StreamChunk::finish_reason, *stop_reason_);
  }
  if (std::holds_alternative<MessageStop>(event)) {
    saw_stop_ = true;
    // The stop reason the service gave stands: "end_turn" only when it gave none.
    StreamChunk chunk;
    chunk.finish_reason = stop_reason_.value_or(std::string(kEndTurn));
    // The message's usage rides on its last chunk, priced like a whole reply.
    if (usage_) {
      const std::uint64_t total = std::uint64_t{usage_->prompt_tokens} + usage_->completion_tokens;
      usage_->total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
      if (auto pricing = model_ ? pricing::lookup_pricing(*model_) : std::nullopt)
        chunk.cost = pricing::completion_cost(*pricing, usage_->prompt_tokens, usage_->completion_tokens);
      chunk.usage = std::exchange(usage_, std::nullopt);
    }
    return chunk;
  }
  if (auto* error = std::get_if<StreamError>(&event)) return stream_error(std::move(error->error.message));
  return std::nullopt;  // ping
}

std::optional<ChunkItem> StreamEventReader::close_tool_use() {
  // Text and thinking blocks never open an entry: their stop finds nothing to close.
  if (open_.empty()) return std::nullopt;
  OpenToolUse tool = std::move(open_.back());
  open_.pop_back();
  Json arguments;  // null when no argument text arrived
  if (!tool.input_json.empty()) {
    if (auto parsed = json::parse_json(tool.input_json, arguments); !parsed) {
      return stream_error(fmt::format("invalid arguments of tool call `{}`: {}", tool.name, parsed.error().display()));
    }
  }
  StreamChunk chunk;
  chunk.tool_calls.push_back(ToolCall{std::move(tool.id), std::move(tool.name), BoxedJson(std::move(arguments))});
  return chunk;
}

std::optional<ChunkItem> StreamEventReader::finish() {
  if (!finished_) {
    finished_ = true;
    // A last line "data: {message_stop}" without its line feed yields nothing, but the message did end.
    std::string_view last = trim_white_space(lines_.unread());
    if (last.starts_with(kDataPrefix)) {
      auto event = json::from_valid_utf8_text<StreamEvent>(trim_white_space(last.substr(kDataPrefix.size())));
      if (event && std::holds_alternative<MessageStop>(event->value())) saw_stop_ = true;
    }
    lines_.clear();
    for (const OpenToolUse& tool : open_) {
      cut_off_.push_back(
          stream_error(fmt::format("tool call `{}` was cut off: the stream ended before its block closed", tool.name)));
    }
    open_.clear();
  }
  if (cut_off_.empty()) return std::nullopt;
  ChunkItem item = std::move(cut_off_.front());
  cut_off_.pop_front();
  return item;
}

}  // namespace travik::llm::providers::anthropic
