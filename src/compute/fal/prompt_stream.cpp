/*
 * Turns the event stream of a response body into chunks that carry only newly added text.
 * PromptSseStream awaits byte pieces, decodes them and appends the text to a PromptEventReader,
 * which cuts it into events and reads their data lines as JSON. Events already held are used up
 * before the body is awaited again. The reader's done flag, set by a service error, a final event
 * or a failed read, ends the stream even if the body has more to give.
 */
#include "compute/fal/prompt_stream.h"

#include <fmt/format.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/utf8_chars.h"
#include "llm/provider_http_error.h"

namespace travik::compute::fal {

namespace {

using Item = llm::LlmResult<llm::StreamChunk>;

// The end of the first event in `text`: the position of its blank line and the length of the separator.
std::optional<std::pair<std::size_t, std::size_t>> event_end(std::string_view text) {
  const std::size_t plain = text.find("\n\n");
  // Only a "\n\r\n" starting before the first "\n\n" can end the event first: the rest is not searched.
  const std::size_t crlf = text.substr(0, plain == std::string_view::npos ? plain : plain + 2).find("\n\r\n");
  if (plain == std::string_view::npos && crlf == std::string_view::npos) return std::nullopt;
  // npos is the largest value, so this also holds when only one separator was found. For
  // "a\r\n\r\nb" it gives position 2 and length 3: the event is "a\r" and the rest starts at "b".
  if (crlf < plain) return std::pair{crlf, std::size_t{3}};
  return std::pair{plain, std::size_t{2}};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

llm::StreamChunk stop_chunk(std::optional<std::string> delta) {
  llm::StreamChunk chunk;
  chunk.delta = std::move(delta);
  chunk.finish_reason = "stop";
  return chunk;
}

class PromptSseStream final : public llm::CompletionStream::Source {
 public:
  PromptSseStream(net::http::ByteStream body, std::string secret)
      : body_(std::move(body)), reader_(std::move(secret)) {}

  asio::awaitable<std::optional<Item>> next() override {
    for (;;) {
      if (auto item = reader_.next()) co_return item;
      // Tested after the reader, so events that arrived with the last piece are still delivered,
      // one per call, before the end is reported.
      if (reader_.done() || ended_) co_return std::nullopt;
      std::optional<net::http::ChunkResult> piece = co_await body_.next();
      if (!piece) {
        ended_ = true;
        text_.clear();
        // Flushes what the decoder still holds of an unfinished character. Text after the last
        // blank line is no complete event and yields nothing.
        decoder_.finish(text_);
        reader_.append(text_);
        if (auto item = reader_.next()) co_return item;
        co_return std::nullopt;
      }
      if (!*piece) {
        // Marks the end first, so the error is delivered once and the following call returns none.
        reader_.set_done();
        co_return std::unexpected(llm::TravikError::request(fmt::format("fal sse read: {}", piece->error())));
      }
      text_.clear();
      decoder_.decode(**piece, text_);
      reader_.append(text_);
    }
  }

  // Events already received and decoded pass at once; the end is only ever seen by next().
  std::optional<Item> try_next() override { return reader_.next(); }

 private:
  net::http::ByteStream body_;
  Utf8Decoder decoder_;
  PromptEventReader reader_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace

void PromptEventReader::append(std::string_view text) {
  buffer_.erase(0, read_);
  read_ = 0;
  buffer_.append(text);
}

std::optional<Item> PromptEventReader::next() {
  while (!done_) {
    const std::string_view unread = std::string_view(buffer_).substr(read_);
    auto end = event_end(unread);
    if (!end) return std::nullopt;
    // Moved on before the event is read, so an event that yields nothing or an error is not read
    // twice.
    read_ += end->first + end->second;
    // Read in place: the buffer changes only in append.
    if (auto item = read_event(unread.substr(0, end->first))) return item;
  }
  return std::nullopt;
}

// Each data line is a payload of its own, and the first that yields an item ends the event. The
// "\r" left by "\r\n" line ends is cut off here.
std::optional<Item> PromptEventReader::read_event(std::string_view event) {
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t feed = event.find('\n', start);
    std::string_view line = event.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<std::string_view> payload;
    if (line.starts_with("data: ")) payload = line.substr(6);
    else if (line.starts_with("data:")) payload = line.substr(5);
    if (payload) {
      if (auto item = read_payload(trimmed(*payload))) return item;
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return std::nullopt;
}

std::optional<Item> PromptEventReader::read_payload(std::string_view payload) {
  // "[DONE]" yields nothing and does not set the done flag.
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  // Parsing without exceptions makes malformed JSON a discarded value, which is skipped like any
  // other unusable payload.
  Json value = Json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  if (auto error = value.find("error"); error != value.end() && error->is_string()) {
    done_ = true;
    return std::unexpected(llm::TravikError::request(
        fmt::format("fal: {}", llm::provider_error::redact_secret(error->get<std::string>(), secret_))));
  }
  std::string output;
  if (auto text = value.find("output"); text != value.end() && text->is_string()) output = text->get<std::string>();
  // Without a boolean "partial" the event counts as partial, so only an explicit false ends the
  // stream.
  bool partial = true;
  if (auto flag = value.find("partial"); flag != value.end() && flag->is_boolean()) partial = flag->get<bool>();

  std::optional<std::string> delta;
  // After "Hel" three bytes are sent, so "Hello" gives "lo" and the count becomes 5. An output
  // that is no longer than the count adds nothing and leaves the count as it is.
  if (emitted_ < output.size()) {
    // A rewritten output whose old length is no character boundary sends nothing for this event.
    if (!is_utf8_continuation(output[emitted_])) delta = output.substr(emitted_);
    emitted_ = output.size();
  }
  // The last event gives a stop chunk even when it adds no text, whereas a partial one without new
  // text is skipped below.
  if (!partial) {
    done_ = true;
    return stop_chunk(std::move(delta));
  }
  if (!delta) return std::nullopt;
  llm::StreamChunk chunk;
  chunk.delta = std::move(delta);
  return chunk;
}

llm::CompletionStream prompt_event_stream(net::http::ByteStream body, std::string secret) {
  return llm::CompletionStream(std::make_unique<PromptSseStream>(std::move(body), std::move(secret)));
}

}  // namespace travik::compute::fal
