#pragma once
// A piece of text on its way through the pipeline: its current (normalized) bytes and, for every byte, the
// range of the original input it stands for, so tokens can report offsets into what the caller passed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace travik::tokenizers {

// A range of bytes [start, end) in the original text.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// One code point of a normalized string with the original range it came from.
struct AlignedChar {
  char32_t c;
  Span span;
};

class NormalizedString {
 public:
  NormalizedString() = default;
  // The text as given; `base` is its byte position inside the original input.
  NormalizedString(std::string_view original, std::uint32_t base);

  const std::string& text() const { return text_; }
  const std::vector<Span>& alignments() const { return align_; }
  bool empty() const { return text_.empty(); }

  // The code points with their spans (invalid bytes read as U+FFFD).
  std::vector<AlignedChar> chars() const;
  // Replaces the content by these code points.
  void assign(const std::vector<AlignedChar>& chars);
  void append(char32_t c, Span span);

  // Bytes [begin, end) of the normalized text, alignments kept.
  NormalizedString slice(std::size_t begin, std::size_t end) const;
  // The original range that normalized bytes [begin, end) stand for.
  Span original_span(std::size_t begin, std::size_t end) const;

 private:
  std::string text_;
  std::vector<Span> align_;
};

// UTF-8 helpers shared by the pipeline's stages.
void append_utf8(std::string& out, char32_t c);
// Decodes one code point at `pos`, advancing it; an invalid sequence gives U+FFFD and advances one byte.
char32_t next_utf8(std::string_view text, std::size_t& pos);
std::size_t utf8_length(char32_t c);

}  // namespace travik::tokenizers
