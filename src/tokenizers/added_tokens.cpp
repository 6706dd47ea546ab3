/*
 * Loads the added tokens of a tokenizer and cuts input text around them. Loading validates each
 * entry, stores it in one list and builds indices into that list by id, by content and by first
 * byte. Splitting then runs two passes over the text: the first matches tokens on the raw input,
 * the second matches the remaining tokens on what the normalizer made of the pieces left over.
 * Both passes use the same scanner, which takes the longest acceptable token at each position and
 * emits pieces in text order.
 */
#include "tokenizers/added_tokens.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "tokenizers/unicode_props.h"

namespace travik::tokenizers {

namespace {
// Exclusive bound of 16,777,216, checked before an id is narrowed to 32 bits.
constexpr std::uint64_t kMaxId = 1u << 24;

// The character that ends at byte `end` (for the left neighbour of a match), or 0.
char32_t char_before(const std::string& text, std::size_t end) {
  // Zero means there is no neighbour, which the single-word test treats as a word boundary.
  if (end == 0) return 0;
  // Steps back over UTF-8 continuation bytes to the lead byte. For a two-byte character ending at
  // 2, it moves from byte 1 to byte 0 and decodes there.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return next_utf8(text, pos);
}

char32_t char_at(const std::string& text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  return next_utf8(text, pos);
}
}  // namespace

TokenizerResult<AddedVocabulary> AddedVocabulary::read(const Json& list) {
  AddedVocabulary v;
  // A missing list is valid and gives an empty vocabulary; split then only normalizes.
  if (list.is_null()) return v;
  if (!list.is_array()) return fail(TokenizerError::load("`added_tokens` must be a list"));
  for (const auto& item : list) {
    if (!item.is_object()) return fail(TokenizerError::load("an added token must be an object"));
    AddedToken t;
    auto id = field::unsigned_int(item, "id", "added_tokens");
    if (!id) return fail(std::move(id.error()));
    if (*id >= kMaxId) return fail(TokenizerError::load("added token id " + std::to_string(*id) + " is too large"));
    auto content = field::string(item, "content", "added_tokens");
    if (!content) return fail(std::move(content.error()));
    // Content must have a first byte for the tables below, and a match must have length for the
    // scan to advance.
    if (content->empty()) return fail(TokenizerError::load("an added token has empty content"));
    t.id = static_cast<std::uint32_t>(*id);
    t.content = std::move(*content);
    for (auto [key, member, fallback] :
         {std::tuple{"single_word", &t.single_word, false}, std::tuple{"lstrip", &t.lstrip, false},
          std::tuple{"rstrip", &t.rstrip, false}, std::tuple{"special", &t.special, false}}) {
      auto b = field::boolean(item, key, fallback, "added_tokens");
      if (!b) return fail(std::move(b.error()));
      *member = *b;
    }
    // The default depends on `special`, so this has to follow the loop above: special tokens match
    // raw text unless the entry says otherwise.
    auto normalized = field::boolean(item, "normalized", !t.special, "added_tokens");
    if (!normalized) return fail(std::move(normalized.error()));
    t.normalized = *normalized;
    // With a repeated id or content, emplace keeps the first entry for lookups, though the list
    // still holds both.
    v.by_id_.emplace(t.id, v.tokens_.size());
    v.by_content_.emplace(t.content, v.tokens_.size());
    v.tokens_.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < v.tokens_.size(); ++i) {
    const auto& t = v.tokens_[i];
    v.first_byte_[t.normalized ? 1 : 0][static_cast<unsigned char>(t.content[0])].push_back(i);
  }
  for (auto& table : v.first_byte_) {
    for (auto& bucket : table) {
      // The scanner takes the first hit in a bucket, so "<ab>" must be tried before "<a". The sort
      // is stable, so tokens of equal length keep their file order.
      std::stable_sort(bucket.begin(), bucket.end(), [&](std::size_t a, std::size_t b) {
        return v.tokens_[a].content.size() > v.tokens_[b].content.size();
      });
    }
  }
  return v;
}

const AddedToken* AddedVocabulary::by_id(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::by_content(std::string_view content) const {
  auto it = by_content_.find(std::string(content));
  return it == by_content_.end() ? nullptr : &tokens_[it->second];
}

void AddedVocabulary::split_piece(const NormalizedString& s, bool normalized, std::vector<Split>& out) const {
  const std::string& text = s.text();
  const auto& table = first_byte_[normalized ? 1 : 0];
  std::size_t last = 0;  // end of the previous piece
  std::size_t pos = 0;
  while (pos < text.size()) {
    const AddedToken* found = nullptr;
    for (std::size_t index : table[static_cast<unsigned char>(text[pos])]) {
      const AddedToken& t = tokens_[index];
      // Near the end of the text compare sees a shorter substring, which cannot equal the token,
      // so no separate length check is needed.
      if (text.compare(pos, t.content.size(), t.content) != 0) continue;
      if (t.single_word) {
        const char32_t before = char_before(text, pos);
        const char32_t after = char_at(text, pos + t.content.size());
        // Rejects a match inside a longer word, such as "cat" in "cats", and goes on to the
        // shorter candidates. Only this piece is looked at, so its edges count as boundaries.
        if ((before != 0 && is_alphanumeric_word(before)) || (after != 0 && is_alphanumeric_word(after))) continue;
      }
      found = &t;
      break;
    }
    if (found == nullptr) {
      // Advances by a whole character, so the scan does not try a match in the middle of one.
      next_utf8(text, pos);
      continue;
    }
    std::size_t start = pos;
    std::size_t end = pos + found->content.size();
    if (found->lstrip) {
      // Widening to the left stops at `last`, so whitespace already given to the previous token is
      // not emitted twice. In "a <m> b", with both strip options on "<m>", the pieces are "a", "
      // <m> " and "b".
      while (start > last) {
        std::size_t prev = start - 1;
        while (prev > last && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
        std::size_t p = prev;
        if (!is_whitespace(next_utf8(text, p))) break;
        start = prev;
      }
    }
    if (found->rstrip) {
      while (end < text.size()) {
        std::size_t p = end;
        if (!is_whitespace(next_utf8(text, p))) break;
        end = p;
      }
    }
    if (start > last) out.push_back({s.slice(last, start), std::nullopt});
    out.push_back({s.slice(start, end), found->id});
    last = end;
    pos = end;
  }
  if (last < text.size()) out.push_back({s.slice(last, text.size()), std::nullopt});
}

TokenizerResult<void> AddedVocabulary::split(std::string_view text, const Normalizer* normalizer,
                                             std::vector<Split>& out) const {
  std::vector<Split> raw;
  // Tokens found in this pass keep their raw text and bypass the normalizer.
  split_piece(NormalizedString(text, 0), false, raw);
  for (auto& piece : raw) {
    if (piece.added_id) {
      out.push_back(std::move(piece));
      continue;
    }
    if (normalizer != nullptr) {
      // On failure `out` may already hold pieces from earlier in the text.
      if (auto st = normalizer->normalize(piece.text); !st) return st;
    }
    // The normalizer may remove everything, and an empty piece yields nothing.
    if (piece.text.empty()) continue;
    split_piece(piece.text, true, out);
  }
  return {};
}

}  // namespace travik::tokenizers
