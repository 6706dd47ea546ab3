/*
 * Writes commands and reads replies in RESP, the Redis wire protocol. RespReader::next runs a
 * Cursor over the unread bytes and moves its own position only when a whole reply was parsed, so a
 * reply cut off anywhere is parsed again from its type byte once more bytes are there.
 */
#include "memory/valkey/resp.h"

#include <charconv>

namespace travik::memory::valkey {
namespace {

constexpr std::size_t kMaxDepth = 64;

// need_more means the bytes so far are a valid start; bad means that more bytes cannot help.
enum class Parse { done, need_more, bad };

// Works on a view of the reader's buffer with its own position, which may stop in the middle of a
// reply; next() then drops the whole cursor.
struct Cursor {
  std::string_view buffer;
  std::size_t pos;
  std::string problem;

  // The text up to the next CRLF, consumed with it.
  Parse line(std::string_view& out) {
    const std::size_t end = buffer.find("\r\n", pos);
    if (end == std::string_view::npos) return Parse::need_more;
    out = buffer.substr(pos, end - pos);
    pos = end + 2;
    return Parse::done;
  }

  // The whole text must be a number: trailing characters fail as well as overflow.
  Parse number(std::string_view text, std::int64_t& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      problem = "invalid number in reply";
      return Parse::bad;
    }
    return Parse::done;
  }

  Parse value(RespValue& out, std::size_t depth) {
    // Bounds the recursion and so the stack: the outer reply has depth 0, and a value at depth 65
    // is refused.
    if (depth > kMaxDepth) {
      problem = "reply nested too deeply";
      return Parse::bad;
    }
    if (pos >= buffer.size()) return Parse::need_more;
    const char kind = buffer[pos++];
    std::string_view text;
    if (auto st = line(text); st != Parse::done) return st;
    switch (kind) {
      case '+':
        out.type = RespValue::Type::simple;
        out.text = text;
        return Parse::done;
      // An error reply is a successful parse; the caller has to look at the type.
      case '-':
        out.type = RespValue::Type::error;
        out.text = text;
        return Parse::done;
      case ':': out.type = RespValue::Type::integer; return number(text, out.integer);
      case '$': {
        std::int64_t len = 0;
        if (auto st = number(text, len); st != Parse::done) return st;
        if (len < 0) {
          out.type = RespValue::Type::null;
          return Parse::done;
        }
        // The length, not a search for CRLF, finds the end, so the text may itself contain CRLF.
        // The 2 is the closing CRLF: a length of 5 needs 7 more bytes.
        if (buffer.size() - pos < static_cast<std::size_t>(len) + 2) return Parse::need_more;
        out.type = RespValue::Type::bulk;
        out.text = buffer.substr(pos, static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len) + 2;
        return Parse::done;
      }
      case '*': {
        std::int64_t count = 0;
        if (auto st = number(text, count); st != Parse::done) return st;
        if (count < 0) {
          out.type = RespValue::Type::null;
          return Parse::done;
        }
        out.type = RespValue::Type::array;
        out.elements.resize(static_cast<std::size_t>(count));
        for (auto& element : out.elements) {
          // One incomplete element makes the whole array incomplete.
          if (auto st = value(element, depth + 1); st != Parse::done) return st;
        }
        return Parse::done;
      }
      default: problem = "unexpected reply type byte"; return Parse::bad;
    }
  }
};

}  // namespace

// Sizes are in bytes. The command GET a becomes the lines *2, $3, GET, $1, a, each ended by CRLF.
void append_command(std::string& out, const Command& command) {
  out += '*';
  out += std::to_string(command.size());
  out += "\r\n";
  for (const std::string& arg : command) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

Result<std::optional<RespValue>, std::string> RespReader::next() {
  Cursor cursor{buffer_, pos_, {}};
  RespValue value;
  switch (cursor.value(value, 0)) {
    // An empty optional asks for more input; it is not a null reply, which comes as a value of
    // type null.
    case Parse::need_more: return std::optional<RespValue>{};
    case Parse::bad: return fail(std::move(cursor.problem));
    case Parse::done: break;
  }
  pos_ = cursor.pos;
  // Erasing only when more than half is consumed keeps the bytes moved fewer than the bytes
  // dropped: with 70000 consumed, a buffer of 100000 is cut and one of 200000 is not.
  if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {  // drop consumed bytes now and then
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional<RespValue>(std::move(value));
}

}  // namespace travik::memory::valkey
