#include "net/http/sse/line_buffer.h"

#include <algorithm>

namespace travik::net::http::sse {

void LineBuffer::drop_read() {
  if (read_ == 0) return;
  // The stream appends only once every complete line has been read, so at most the partial line moves.
  text_.erase(0, read_);
  scanned_ -= read_;
  read_ = 0;
}

std::optional<std::string_view> LineBuffer::next_line() {
  std::size_t feed = text_.find('\n', std::max(scanned_, read_));
  if (feed == std::string::npos) {
    scanned_ = text_.size();
    return std::nullopt;
  }
  std::string_view line(text_.data() + read_, feed - read_);
  read_ = feed + 1;
  scanned_ = read_;
  return line;
}

std::optional<std::string_view> LineBuffer::next_filled_line() {
  for (;;) {
    std::optional<std::string_view> line = next_line();
    if (!line || !line->empty()) {
      if (line && read_ < text_.size() && text_[read_] == '\n') scanned_ = ++read_;
      return line;
    }
  }
}

void LineBuffer::clear() {
  text_.clear();
  read_ = 0;
  scanned_ = 0;
}

}  // namespace travik::net::http::sse
