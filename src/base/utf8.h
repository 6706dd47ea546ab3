#pragma once
// UTF-8 of byte strings that come from outside (environment variables, files, network bodies): validity,
// and lossy decoding, whole or piece by piece as the bytes arrive.

#include <cstdint>
#include <string>
#include <string_view>

namespace travik {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// UTF-8 decoding that replaces each maximal invalid subsequence with U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Lossy decoding of bytes that arrive in pieces, such as a network body. A character split between two
// pieces is decoded whole: the incomplete sequence that ends a piece waits for the next one. Decoding the
// pieces one after the other gives exactly the text decode_utf8_lossy gives for their concatenation.
class Utf8Decoder {
 public:
  // Appends the text of `piece` to `out`, keeping back an incomplete sequence at its end.
  void decode(std::string_view piece, std::string& out);
  // The input has ended: a sequence still kept back becomes one U+FFFD.
  void finish(std::string& out);

 private:
  char pending_[3] = {};  // a valid but incomplete sequence; a sequence is at most 4 bytes
  std::uint8_t pending_size_ = 0;
};

}  // namespace travik
