/*
 * Encodes commands into one byte string and decodes replies from a buffer that is fed piece by
 * piece. next() takes one scalar or one array header per turn; a non-empty array waits in open_,
 * and each finished value is folded into the innermost one, so nesting needs no recursion. When
 * bytes run out, pos_ still marks the start of the unread item and open_ keeps the finished
 * elements, so the caller feeds more and calls again.
 */
#include "valkey/resp.h"

#include <charconv>

namespace travik::valkey {
namespace {

constexpr std::size_t kMaxDepth = 64;

// The number must fill the whole text: "12" passes, while "12x" stops early and an empty text is
// an error.
bool parse_number(std::string_view text, std::int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

void append_command(std::string& out, const Command& command) {
  out += '*';
  out += std::to_string(command.size());
  out += "\r\n";
  // Sizes count bytes, so an argument may itself hold "\r\n". {"GET", "a"} becomes
  // "*2\r\n$3\r\nGET\r\n$1\r\na\r\n".
  for (const std::string& arg : command) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

Result<std::optional<RespValue>, std::string> RespReader::next() {
  for (;;) {
    // One scalar, or one array header, at pos_; nothing is consumed until it is whole.
    if (pos_ >= buffer_.size()) return std::optional<RespValue>{};
    const std::size_t line_end = buffer_.find("\r\n", pos_);
    if (line_end == std::string::npos) return std::optional<RespValue>{};
    const char kind = buffer_[pos_];
    const std::string_view line(buffer_.data() + pos_ + 1, line_end - pos_ - 1);
    std::size_t next_pos = line_end + 2;
    RespValue value;
    std::int64_t number = 0;
    switch (kind) {
      case '+':
        value.type = RespValue::Type::simple;
        value.text = line;
        break;
      case '-':
        value.type = RespValue::Type::error;
        value.text = line;
        break;
      case ':':
        if (!parse_number(line, value.integer)) return fail(std::string("invalid number in reply"));
        value.type = RespValue::Type::integer;
        break;
      case '$':
        if (!parse_number(line, number)) return fail(std::string("invalid number in reply"));
        // A negative length, as in "$-1", leaves value as the default null.
        if (number >= 0) {
          const auto len = static_cast<std::size_t>(number);
          // next_pos is at most the buffer size, so the subtraction can't wrap. For "$5\r\nhel" 3
          // bytes are there and 7 are needed, so pos_ stays and the header is read again next
          // time.
          if (buffer_.size() - next_pos < len + 2) return std::optional<RespValue>{};
          value.type = RespValue::Type::bulk;
          value.text.assign(buffer_, next_pos, len);
          next_pos += len + 2;
        }
        break;
      case '*':
        if (!parse_number(line, number)) return fail(std::string("invalid number in reply"));
        // Only an array that still expects elements is opened. An empty or null one counts as a
        // whole value at once, since no element would ever come to close it.
        if (number > 0) {
          if (open_.size() >= kMaxDepth) return fail(std::string("reply nested too deeply"));
          pos_ = next_pos;
          RespValue array;
          array.type = RespValue::Type::array;
          open_.push_back(OpenArray{std::move(array), static_cast<std::size_t>(number)});
          continue;
        }
        if (number == 0) value.type = RespValue::Type::array;
        break;
      default: return fail(std::string("unexpected reply type byte"));
    }
    pos_ = next_pos;
    // A whole value: it completes the innermost open array's next element, and maybe that array.
    while (!open_.empty()) {
      OpenArray& top = open_.back();
      top.value.elements.push_back(std::move(value));
      // In "*2\r\n:1\r\n*1\r\n:2\r\n" the 2 completes the inner array, which becomes value and on
      // the next turn completes the outer one.
      if (--top.remaining > 0) break;
      value = std::move(top.value);
      open_.pop_back();
    }
    if (!open_.empty()) continue;
    // Erasing moves the unread tail, so it waits until that tail is shorter than what is dropped:
    // at pos_ 70000 of 100000, 30000 bytes move.
    if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {  // drop consumed bytes now and then
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    return std::optional<RespValue>(std::move(value));
  }
}

}  // namespace travik::valkey
