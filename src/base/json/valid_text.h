#pragma once
// Reading JSON text that is well-formed UTF-8 already (a streamed body after its lossy decoding): the same reading
// as from_json_text, without checking each string's UTF-8 a second time.

#include <memory>
#include <string_view>
#include <utility>

#include "base/function_ref.h"
#include "base/json/decoder.h"
#include "base/json/record.h"

namespace travik::json {

enum class Utf8Check { checked, known_valid };

std::unique_ptr<Decoder> make_text_decoder(std::string_view text, SkippedDepth skipped, Utf8Check check);

// Runs `read` over the text, then checks that nothing but whitespace follows; the decoder lives on the stack.
[[nodiscard]] Status read_text(std::string_view text, SkippedDepth skipped, Utf8Check check,
                               FunctionRef<Status(Decoder&)> read);

// `text` must be well-formed UTF-8; what from_json_text<T> gives for it.
template <class T>
[[nodiscard]] Result<T, JsonError> from_valid_utf8_text(std::string_view text) {
  T out{};
  if (auto st = read_text(text, SkippedDepth::free, Utf8Check::known_valid,
                          [&](Decoder& d) { return Codec<T>::read(d, out); });
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

}  // namespace travik::json
