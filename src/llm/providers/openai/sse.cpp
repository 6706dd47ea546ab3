#include "llm/providers/openai/sse.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "base/json/valid_text.h"
#include "base/white_space.h"
#include "llm/pricing/registry.h"
#include "llm/providers/common/whole_answer_stream.h"
#include "llm/providers/openai/openai_format_response.h"
#include "llm/providers/openai/sse_common_shape.h"
#include "llm/providers/openai/sse_records.h"

namespace travik::llm::providers::sse {

namespace {

constexpr std::string_view kTarget = "travik_llm::providers::sse";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDone = "[DONE]";

// trim_white_space, skipping its decoding of the ends when both are printable ASCII, as they are on almost
// every line.
std::string_view trimmed(std::string_view text) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  return trim_white_space(text);
}

}  // namespace

// The item is built where the caller receives it: `item` is the one object returned, and each line writes into
// it, so a chunk record is not moved from function to function on its way out.
std::optional<ChunkItem> ChunkReader::next_chunk() {
  std::optional<ChunkItem> item = pop_ready();
  while (!item) {
    std::optional<std::string_view> line = lines_.next_filled_line();  // an empty line yields nothing
    if (!line) break;
    read_line(*line, item);
  }
  return item;
}

std::optional<ChunkItem> ChunkReader::finish() {
  if (!finished_) {
    finished_ = true;
    // A last line "data: [DONE]" without its line feed yields nothing, but the answer did end.
    std::string_view last = trimmed(lines_.unread());
    if (last.starts_with(kDataPrefix) && trimmed(last.substr(kDataPrefix.size())) == kDone) saw_done_ = true;
    lines_.clear();
    StreamChunk chunk;
    if (!tool_calls_.empty()) chunk.tool_calls = take_tool_calls();
    attach_usage(chunk);
    if (!chunk.tool_calls.empty() || chunk.usage) ready_.emplace_back(std::move(chunk));
  }
  return pop_ready();
}

void ChunkReader::read_line(std::string_view line, std::optional<ChunkItem>& out) {
  line = trimmed(line);
  // Trimmed first, so "data:" with nothing after it has lost its space and is skipped like any other line.
  if (!line.starts_with(kDataPrefix)) return;
  read_payload(trimmed(line.substr(kDataPrefix.size())), out);
}

void ChunkReader::read_payload(std::string_view payload, std::optional<ChunkItem>& out) {
  saw_event_ = true;
  if (payload == kDone) {
    saw_done_ = true;
    StreamChunk done;
    done.finish_reason = last_finish_reason_.value_or("stop");
    done.tool_calls = take_tool_calls();
    attach_usage(done);
    ready_.emplace_back(std::move(done));
    out = pop_ready();
    return;
  }
  // A line that repeats the kept one but for its text reads to the kept line's record with that text, and nothing
  // else in that record counts here: no usage, no tool calls, no finish reason, and its model is noted already.
  if (std::optional<std::string_view> content = repeated_.content_of(payload)) {
    out.emplace().value().delta.emplace(*content);
    return;
  }
  json::Status read = read_record(payload);
  if (!read) {
    // A service that fails mid-stream sends its error object as an event: its message, not a missing "choices".
    if (std::optional<std::string> message = error_object_message(payload, {})) {
      out = stream_error(std::move(*message));
      return;
    }
    std::string reason = read.error().display();
    TRAVIK_WARN(kTarget, "failed to parse OpenAI SSE chunk", diag::display("error", reason),
                diag::field("data", payload));
    out = stream_error(fmt::format("failed to parse SSE chunk: {}", reason));
    return;
  }
  OaiStreamChunk* parsed = &parsed_;
  // The model repeats on every chunk: a new string only when it changes.
  if (parsed->model && model_ != parsed->model) model_ = *parsed->model;
  if (parsed->usage) {
    if (auto usage = json::from_json_value<openai_format::OaiUsage>(parsed->usage->get()))
      usage_ = openai_format::to_token_usage(*usage);
  }
  if (parsed->choices.empty()) return;  // such as a chunk that carries only usage

  // Further choices are not read: a request never asks for more than one.
  OaiStreamChoice& choice = parsed->choices.front();
  for (const OaiStreamToolCall& fragment : choice.delta.tool_calls) tool_calls_.add(fragment);
  StreamChunk& chunk = out.emplace().value();
  chunk.delta = std::move(choice.delta.content);
  chunk.finish_reason = std::move(choice.finish_reason);
  if (chunk.finish_reason) {
    last_finish_reason_ = chunk.finish_reason;
    chunk.tool_calls = take_tool_calls();
  }
  // Errors of the assembled calls go first; most chunks have none and skip the queue.
  if (ready_.empty()) return;
  ready_.emplace_back(std::move(*out));
  out = pop_ready();
}

json::Status ChunkReader::read_record(std::string_view payload) {
  std::string_view content;
  if (read_common_chunk(payload, parsed_, &content)) {
    if (content.data() != nullptr && !parsed_.choices.front().finish_reason) repeated_.remember(payload, content);
    else repeated_.forget();
    return {};
  }
  repeated_.forget();
  // Fields a line leaves out must not keep the previous line's values; the choices keep their room.
  parsed_.choices.clear();
  parsed_.model.reset();
  parsed_.usage.reset();
  return json::read_text(payload, json::SkippedDepth::free, json::Utf8Check::known_valid,
                         [&](json::Decoder& d) { return json::Codec<OaiStreamChunk>::read(d, parsed_); });
}

void ChunkReader::attach_usage(StreamChunk& chunk) {
  if (!usage_) return;
  if (auto pricing = model_ ? pricing::lookup_pricing(*model_) : std::nullopt)
    chunk.cost = pricing::completion_cost(*pricing, usage_->prompt_tokens, usage_->completion_tokens);
  chunk.usage = std::exchange(usage_, std::nullopt);
}

std::vector<ToolCall> ChunkReader::take_tool_calls() {
  ToolCallAssembler::Taken taken = tool_calls_.take();
  for (TravikError& error : taken.errors) ready_.emplace_back(std::unexpected(std::move(error)));
  return std::move(taken.calls);
}

std::optional<ChunkItem> ChunkReader::pop_ready() {
  if (ready_.empty()) return std::nullopt;
  ChunkItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

}  // namespace travik::llm::providers::sse
