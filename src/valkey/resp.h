#pragma once
// RESP2, the wire protocol of Valkey and Redis: commands go out as arrays of bulk strings (binary-safe:
// an id or a band text is always one length-prefixed argument, never command text); replies are read
// back incrementally as they arrive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace travik::valkey {

using Command = std::vector<std::string>;

// "*N\r\n" then "$len\r\narg\r\n" for each argument.
void append_command(std::string& out, const Command& command);

struct RespValue {
  enum class Type { simple, error, integer, bulk, null, array };
  Type type = Type::null;
  std::string text;  // simple, error, bulk
  std::int64_t integer = 0;
  std::vector<RespValue> elements;  // array

  bool is_error() const { return type == Type::error; }
};

// Reads whole replies from a growing buffer. Resumable: the elements of an array already read are
// kept between calls, so a large reply arriving in many pieces is parsed once, not once per piece.
class RespReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete reply; none when more bytes are needed; an error text for a protocol violation.
  [[nodiscard]] Result<std::optional<RespValue>, std::string> next();

 private:
  struct OpenArray {
    RespValue value;
    std::size_t remaining;
  };
  std::string buffer_;
  std::size_t pos_ = 0;
  std::vector<OpenArray> open_;  // arrays whose elements are still arriving, outermost first
};

}  // namespace travik::valkey
