#pragma once
// The text of a server-sent-event body that has arrived and not yet been read, handed out a line at a time.
// Reading moves a cursor instead of the text, and the search for the next line feed resumes where the last
// one stopped, so a body costs time linear in its length however its pieces and lines fall.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace travik::net::http::sse {

class LineBuffer {
 public:
  // Adds text after what is held; drops the lines already read first.
  void append(std::string_view text) {
    drop_read();
    text_.append(text);
  }
  // The same for the text `write(std::string& held)` appends to the held text, such as a decoder's output,
  // which then needs no copy of its own.
  template <class Write>
  void append_with(Write&& write) {
    drop_read();
    write(text_);
  }

  // The next complete line, without its line feed, or nullopt when no line feed is left (the partial line
  // stays). The view is valid until the next append() or clear().
  std::optional<std::string_view> next_line();
  // The same, for a reader to which an empty line means nothing: empty lines are read past, the one right after
  // the line returned (an event's end, in most bodies) at once, which saves searching for it.
  std::optional<std::string_view> next_filled_line();

  // True when nothing unread is held.
  bool empty() const { return read_ == text_.size(); }
  // The text not yet read: once next_line() has found no more lines, the partial line.
  std::string_view unread() const { return std::string_view(text_).substr(read_); }
  // Drops everything held, a partial line included.
  void clear();

 private:
  void drop_read();

  std::string text_;
  std::size_t read_ = 0;     // text_[0, read_) has been read
  std::size_t scanned_ = 0;  // text_[read_, scanned_) holds no line feed
};

}  // namespace travik::net::http::sse
