#pragma once
// Reading JSON text that is well-formed UTF-8 already (a streamed body after its lossy decoding): the same reading
// as from_json_text, without checking each string's UTF-8 a second time.

#include <memory>
#include <string_view>
#include <utility>

#include "base/json/decoder.h"
#include "base/json/record.h"

namespace travik::json {

enum class Utf8Check { checked, known_valid };

std::unique_ptr<Decoder> make_text_decoder(std::string_view text, SkippedDepth skipped, Utf8Check check);

// `text` must be well-formed UTF-8; what from_json_text<T> gives for it.
template <class T>
[[nodiscard]] Result<T, JsonError> from_valid_utf8_text(std::string_view text) {
  T out{};
  auto d = make_text_decoder(text, SkippedDepth::free, Utf8Check::known_valid);
  if (auto st = Codec<T>::read(*d, out); !st) return std::unexpected(std::move(st.error()));
  if (auto st = d->finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace travik::json
