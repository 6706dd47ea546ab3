#pragma once
// The stream over a streamed response body that the providers' stream formats share: each piece of the body
// is decoded as UTF-8 (invalid bytes become replacement characters) and handed to the format's line reader,
// whose items come out one per call. A failed read of the body yields one stream error item with the
// transport's text and ends the body. A line (one event) longer than the stream's cap yields the error
// "streamed event exceeds the limit of {} bytes" and ends the stream, dropping the body, so an endless line
// cannot fill memory. Destroying the stream destroys the body stream, which aborts the transfer behind it.
// One consumer at a time.
//
// Opened with the answer's head (what the providers do), the stream ends as a success only when the answer
// did: a body that ends cleanly before any chunk carried a finish reason and before the dialect's end marker
// yields one last error. A connection closed early ends a body without a length or chunking cleanly, so a
// cut answer would otherwise look whole. The text says which it was:
//   "the answer is not an event stream (HTTP {status}, Content-Type: {type})"  no data line at all ("no
//                                              Content-Type" when the head has none): an HTML page, bytes
//                                              the client does not decode, a first line that never ends;
//   "the stream was cut off: the body ended before a finish reason or {marker}"  events, but no end ("...
//                                              before a finish reason" for a dialect without a marker).
// After a transport error or a line past the cap nothing more is added: that error already ends the stream.

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii_case.h"
#include "base/utf8.h"
#include "llm/async_stream.h"
#include "llm/error.h"
#include "llm/stream_chunk.h"
#include "net/http/http_types.h"

namespace travik::llm::providers {

// A completion error of the stream kind, as a stream item.
inline LlmResult<StreamChunk> stream_error(std::string text) {
  return std::unexpected(TravikError::completion(CompletionErrorKind::stream(std::move(text))));
}

// The head of a streamed answer, which the errors of an answer that did not end name.
struct AnswerHead {
  std::uint16_t status = 200;
  std::optional<std::string> content_type;  // the first Content-Type, as sent
};

// The part of an answer's head that the stream keeps.
inline AnswerHead answer_head(std::uint16_t status, const net::http::HeaderPairs& headers) {
  AnswerHead head{status, std::nullopt};
  for (const auto& [name, value] : headers) {
    if (equals_ascii_ignore_case(name, "content-type")) {
      head.content_type = value;
      break;
    }
  }
  return head;
}

// `Reader` takes decoded text (`append`) and hands out items from complete lines (`NextItem`, nullopt when
// they are used up). Once the body has ended, a reader with `finish()` hands out what it still owes, one
// item per call; one without it owes nothing (a partial last line is dropped). For the end check a reader
// says whether it read a data line (`saw_event()`) and its dialect's end marker (`saw_end()`), and names
// the marker (`kEndMarker`, empty when the dialect has none).
template <class Reader, std::optional<LlmResult<StreamChunk>> (Reader::*NextItem)()>
class BodyChunkStream final : public AsyncStream<LlmResult<StreamChunk>>::Source {
 public:
  using Item = LlmResult<StreamChunk>;

  explicit BodyChunkStream(net::http::ByteStream body,
                           std::uint64_t max_event_bytes = net::http::HttpClientConfig::kDefaultMaxStreamEventBytes,
                           std::optional<AnswerHead> head = std::nullopt)
      : body_(std::move(body)), max_event_bytes_(max_event_bytes), head_(std::move(head)) {}

  // What the streaming providers return, after their status check: the items of `body`, whose lines may
  // be at most `max_event_bytes` long. With `head`, an answer that did not end is an error (above).
  [[nodiscard]] static AsyncStream<Item> open(
      net::http::ByteStream body,
      std::uint64_t max_event_bytes = net::http::HttpClientConfig::kDefaultMaxStreamEventBytes,
      std::optional<AnswerHead> head = std::nullopt) {
    return AsyncStream<Item>(std::make_unique<BodyChunkStream>(std::move(body), max_event_bytes, std::move(head)));
  }

  // An item of a line already received, in the pieces the stream holds or in those the body already has at hand.
  // One variable returned on every path: the item of a line at hand is built in place, not moved once more.
  std::optional<Item> try_next() override {
    std::optional<Item> item = too_long_ ? std::optional<Item>() : (reader_.*NextItem)();
    // What the reader still owes once the body has ended is next()'s to hand out.
    while (!item && !too_long_ && !body_ended_) {
      std::optional<std::string> piece = body_.try_next();
      if (!piece) break;
      item = take_piece(std::move(*piece));
      if (!item) item = (reader_.*NextItem)();
    }
    note(item);
    return item;
  }

  asio::awaitable<std::optional<Item>> next() override {
    for (;;) {
      if (too_long_) co_return std::nullopt;
      if (auto item = (reader_.*NextItem)()) {
        note(item);
        co_return item;
      }
      if (body_ended_) co_return finish();
      std::optional<net::http::ChunkResult> piece = co_await body_.next();
      if (!piece) {
        body_ended_ = true;
        continue;
      }
      if (!*piece) {
        failed_ = true;
        co_return stream_error(std::move(piece->error()));
      }
      if (auto refused = take_piece(std::move(**piece))) co_return refused;
    }
  }

 private:
  // Hands a piece of the body to the reader, or the error that ends the stream when a line passes the cap.
  std::optional<Item> take_piece(std::string piece) {
    if (passes_event_cap(piece)) {
      too_long_ = true;
      body_ = net::http::ByteStream();  // aborts the transfer: nothing more of it is wanted
      return stream_error(fmt::format("streamed event exceeds the limit of {} bytes", max_event_bytes_));
    }
    if constexpr (requires(Reader& reader) { reader.append_decoded(decoder_, std::string_view()); }) {
      reader_.append_decoded(decoder_, piece);  // no copy in between
    } else {
      decoded_.clear();
      decoder_.decode(piece, decoded_);
      reader_.append(decoded_);
    }
    body_.give_back(std::move(piece));  // its room carries a later piece
    return std::nullopt;
  }

  // Counts the bytes since the last line feed through `piece`; true when a line passes the cap.
  bool passes_event_cap(std::string_view piece) {
    if (line_bytes_ + piece.size() <= max_event_bytes_) {
      // No line can pass the cap within this piece: only the bytes after its last line feed count on. Found
      // from the end, this leaves the search of every line feed to the line reader.
      const void* last = memrchr(piece.data(), '\n', piece.size());
      if (last == nullptr) line_bytes_ += piece.size();
      else line_bytes_ = piece.size() - (static_cast<const char*>(last) - piece.data()) - 1;
      return false;
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t feed = piece.find('\n', start);
      line_bytes_ += (feed == std::string_view::npos ? piece.size() : feed) - start;
      if (line_bytes_ > max_event_bytes_) return true;
      if (feed == std::string_view::npos) return false;
      line_bytes_ = 0;
      start = feed + 1;
    }
  }

  // Notes a chunk that carries a finish reason: the answer has ended, whatever follows.
  void note(const std::optional<Item>& item) {
    if (item && item->has_value() && (*item)->finish_reason) ended_ = true;
  }

  std::optional<Item> finish() {
    std::optional<Item> item;
    if constexpr (requires(Reader& reader) { reader.finish(); }) item = reader_.finish();
    if (item) {
      note(item);
      return item;
    }
    return not_ended_error();
  }

  // Once, at the end of a body the answer did not end in, when the head was given.
  std::optional<Item> not_ended_error() {
    if constexpr (requires(const Reader& reader) {
                    reader.saw_event();
                    reader.saw_end();
                    Reader::kEndMarker;
                  }) {
      if (!head_ || ended_ || failed_ || reader_.saw_end()) return std::nullopt;
      ended_ = true;
      if (!reader_.saw_event()) {
        return stream_error(fmt::format(
            "the answer is not an event stream (HTTP {}, {})", head_->status,
            head_->content_type ? "Content-Type: " + *head_->content_type : std::string("no Content-Type")));
      }
      if (Reader::kEndMarker.empty())
        return stream_error("the stream was cut off: the body ended before a finish reason");
      return stream_error(
          fmt::format("the stream was cut off: the body ended before a finish reason or {}", Reader::kEndMarker));
    } else {
      return std::nullopt;
    }
  }

  net::http::ByteStream body_;
  Utf8Decoder decoder_;
  Reader reader_;
  std::string decoded_;  // scratch for one piece's text, kept for its capacity
  std::uint64_t max_event_bytes_;
  std::uint64_t line_bytes_ = 0;    // bytes of the body since its last line feed
  std::optional<AnswerHead> head_;  // set: an answer that did not end is an error
  bool body_ended_ = false;
  bool too_long_ = false;
  bool ended_ = false;   // a chunk carried a finish reason (or the end error was given)
  bool failed_ = false;  // a read of the body failed
};

}  // namespace travik::llm::providers
