// The WordPiece model: greedy longest-match-first over a word, with a prefix marking pieces that continue a word.
#include <nlohmann/json.hpp>

#include "tokenizers/models_internal.h"

namespace travik::tokenizers {

namespace {

// Matching is greedy and never backtracks. With `ab`, `a` and `##bc` in the vocabulary, `abc`
// takes `ab`, finds no `##c`, and becomes the unknown token although `a` + `##bc` would cover it.
class WordPiece final : public VocabModel {
 public:
  std::string unk_token;
  std::uint32_t unk_id = 0;
  std::string prefix;
  std::size_t max_chars = 100;

  TokenizerResult<void> tokenize(const NormalizedString& piece, std::vector<Token>& out) const override {
    const std::string& text = piece.text();
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars) next_utf8(text, pos);
    const Span whole = piece.original_span(0, text.size());
    // The limit counts characters, not bytes, and a word of exactly max_chars is still split.
    if (chars > max_chars) {
      out.push_back({unk_id, unk_token, whole});
      return {};
    }
    // Character boundaries, to step back one character at a time.
    std::vector<std::size_t> bounds;
    for (std::size_t pos = 0; pos < text.size();) {
      bounds.push_back(pos);
      next_utf8(text, pos);
    }
    bounds.push_back(text.size());
    // `out` may already hold tokens of earlier pieces, so a failed word must be rolled back to
    // this size and no further.
    const std::size_t first = out.size();
    std::string candidate;
    std::size_t start_idx = 0;
    // The last boundary is the end of the text, where no piece can start. Empty text has only that
    // boundary and yields no token.
    while (start_idx + 1 < bounds.size()) {
      bool found = false;
      for (std::size_t end_idx = bounds.size() - 1; end_idx > start_idx; --end_idx) {
        const std::size_t a = bounds[start_idx];
        const std::size_t b = bounds[end_idx];
        candidate.clear();
        if (a > 0) candidate = prefix;
        candidate.append(text, a, b - a);
        if (auto id = lookup(candidate)) {
          // The token's text includes the prefix, but its span covers only the characters matched
          // in the piece.
          out.push_back({*id, candidate, piece.original_span(a, b)});
          start_idx = end_idx;
          found = true;
          break;
        }
      }
      if (!found) {
        out.resize(first);
        out.push_back({unk_id, unk_token, whole});
        return {};
      }
    }
    return {};
  }
};

}  // namespace

TokenizerResult<std::unique_ptr<Model>> read_wordpiece(const Json& j) {
  auto m = std::make_unique<WordPiece>();
  // The vocabulary has to be loaded first, because the unknown token's id is looked up in it
  // below.
  if (auto st = m->read_vocab_map(j, "WordPiece"); !st) return fail(std::move(st.error()));
  auto unk = field::string(j, "unk_token", "WordPiece");
  if (!unk) return fail(std::move(unk.error()));
  auto prefix = field::optional_string(j, "continuing_subword_prefix", "WordPiece");
  if (!prefix) return fail(std::move(prefix.error()));
  auto max = field::optional_unsigned(j, "max_input_chars_per_word", "WordPiece");
  if (!max) return fail(std::move(max.error()));
  m->unk_token = std::move(*unk);
  auto id = m->lookup(m->unk_token);
  if (!id)
    return fail(TokenizerError::load("WordPiece: the unknown token `" + m->unk_token + "` is not in the vocabulary"));
  m->unk_id = *id;
  m->prefix = prefix->value_or("##");
  m->max_chars = static_cast<std::size_t>(max->value_or(100));
  return std::unique_ptr<Model>(std::move(m));
}

}  // namespace travik::tokenizers
