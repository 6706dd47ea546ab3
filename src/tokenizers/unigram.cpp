// The Unigram model: the most likely segmentation of a piece under the vocabulary's log-probabilities
// (Viterbi), with unknown characters scored below every known piece.
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "tokenizers/models_internal.h"

namespace travik::tokenizers {

namespace {

constexpr double kUnkPenalty = 10.0;

// read_unigram fills the fields and tokenize only reads them. A forward pass finds the best way to
// reach each character boundary, a backward walk recovers the chosen pieces, and a last pass
// expands unknown runs into bytes where it can.
class Unigram final : public VocabModel {
 public:
  std::vector<double> scores;  // by id
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  double unk_score = 0.0;
  std::size_t max_piece_bytes = 0;

  TokenizerResult<void> tokenize(const NormalizedString& piece, std::vector<Token>& out) const override {
    const std::string& text = piece.text();
    if (text.empty()) return {};
    // The node at byte offset p describes the last piece of the best segmentation of text[0, p):
    // where that piece starts, its id and the total score. Offsets inside a multi-byte character
    // stay unset.
    struct Node {
      double score = 0;
      std::size_t from = 0;
      std::uint32_t id = 0;
      bool set = false;
      bool unk = false;
    };
    std::vector<std::size_t> bounds;
    for (std::size_t pos = 0; pos < text.size();) {
      bounds.push_back(pos);
      next_utf8(text, pos);
    }
    bounds.push_back(text.size());
    std::vector<Node> best(text.size() + 1);
    best[0].set = true;
    for (std::size_t si = 0; si + 1 < bounds.size(); ++si) {
      const std::size_t start = bounds[si];
      if (!best[start].set) continue;
      bool single = false;
      // No vocabulary entry is longer than max_piece_bytes, so longer candidates are not looked
      // up.
      for (std::size_t ei = si + 1; ei < bounds.size() && bounds[ei] - start <= max_piece_bytes; ++ei) {
        const std::size_t end = bounds[ei];
        auto id = lookup(std::string_view(text).substr(start, end - start));
        if (!id) continue;
        if (ei == si + 1) single = true;
        const double candidate = best[start].score + scores[*id];
        // With `a` = -2, `b` = -3 and `ab` = -4, offset 2 first gets -4 from offset 0; the path
        // through `a` totals -5 and loses. On a tie the earlier start stays, which means the
        // longer last piece.
        if (!best[end].set || candidate > best[end].score) best[end] = {candidate, start, *id, true, false};
      }
      // A longer match does not count here: if only `ab` is known, offset 1 must still be reached
      // through an unknown `a`. This makes every boundary reachable, which the walk back to 0
      // relies on.
      if (!single) {
        const std::size_t end = bounds[si + 1];
        const double candidate = best[start].score + unk_score;
        if (!best[end].set || candidate > best[end].score) {
          // The 0 is only a filler: the emitting loop fails without an unk_id and otherwise takes
          // the id from unk_id, not from this node.
          best[end] = {candidate, start, unk_id.value_or(0), true, true};
        }
      }
    }
    // Walk back from the end, then emit in order, fusing runs of unknown characters.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<bool> unknown;
    for (std::size_t end = text.size(); end > 0;) {
      const Node& n = best[end];
      ranges.emplace_back(n.from, end);
      unknown.push_back(n.unk);
      end = n.from;
    }
    // Runs of unknown characters fuse into one token that keeps their text; with byte fallback a run becomes
    // its byte tokens when the vocabulary has every one of them.
    std::vector<Token> tokens;
    std::vector<bool> unknown_token;
    // The ranges were collected last to first, so counting down restores text order; the test
    // precedes the decrement, which keeps the unsigned index from wrapping.
    for (std::size_t k = ranges.size(); k-- > 0;) {
      auto [a, b] = ranges[k];
      // Checked before byte fallback, so an unknown character fails without an unk_id even when
      // the vocabulary holds its byte tokens.
      if (unknown[k] && !unk_id) {
        return fail(TokenizerError::encode("Unigram: an unknown character and no unknown token in the vocabulary"));
      }
      if (unknown[k] && !unknown_token.empty() && unknown_token.back()) {
        tokens.back().offsets.end = piece.original_span(a, b).end;
        tokens.back().value.append(text, a, b - a);
        continue;
      }
      tokens.push_back({unknown[k] ? *unk_id : best[b].id, std::string(text, a, b - a), piece.original_span(a, b)});
      unknown_token.push_back(unknown[k]);
    }
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      Token& t = tokens[k];
      if (unknown_token[k] && byte_fallback) {
        // Collected aside so that a missing byte token leaves nothing half-written in `out`; the
        // unknown token is then emitted whole. Each byte token carries the offsets of the entire
        // run.
        std::vector<Token> bytes;
        for (unsigned char c : t.value) {
          auto id = lookup(byte_token(c));
          if (!id) break;
          bytes.push_back({*id, byte_token(c), t.offsets});
        }
        if (bytes.size() == t.value.size()) {
          for (auto& b : bytes) out.push_back(std::move(b));
          continue;
        }
      }
      out.push_back(std::move(t));
    }
    return {};
  }
};

}  // namespace

TokenizerResult<std::unique_ptr<Model>> read_unigram(const Json& j) {
  auto m = std::make_unique<Unigram>();
  auto vocab = j.find("vocab");
  if (vocab == j.end() || !vocab->is_array()) return fail(TokenizerError::load("`vocab` must be a list in Unigram"));
  double min_score = std::numeric_limits<double>::infinity();
  std::uint32_t id = 0;
  for (const auto& entry : *vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return fail(TokenizerError::load("Unigram vocabulary entry " + std::to_string(id) + " is not [piece, score]"));
    }
    const double score = entry[1].get<double>();
    // A NaN would make every score comparison false, and an infinity would swallow whatever is
    // added to it.
    if (!std::isfinite(score)) {
      return fail(TokenizerError::load("Unigram vocabulary entry " + std::to_string(id) + " has no finite score"));
    }
    std::string token = entry[0].get<std::string>();
    // The size must be read before the next line moves the string away.
    m->max_piece_bytes = std::max(m->max_piece_bytes, token.size());
    m->add(std::move(token), id);
    m->scores.push_back(score);
    min_score = std::min(min_score, score);
    ++id;
  }
  auto unk = field::optional_unsigned(j, "unk_id", "Unigram");
  if (!unk) return fail(std::move(unk.error()));
  if (*unk) {
    // Ids are positions in the list, so this bound also rejects any unk_id when the vocabulary is
    // empty.
    if (**unk >= m->scores.size()) return fail(TokenizerError::load("Unigram `unk_id` is outside the vocabulary"));
    m->unk_id = static_cast<std::uint32_t>(**unk);
  }
  auto bytes = field::boolean(j, "byte_fallback", false, "Unigram");
  if (!bytes) return fail(std::move(bytes.error()));
  m->byte_fallback = *bytes;
  // A lowest score of -12.5 gives -22.5. An empty vocabulary leaves min_score at infinity, so 0
  // stands in and the result is -10.
  m->unk_score = (m->scores.empty() ? 0.0 : min_score) - kUnkPenalty;
  return std::unique_ptr<Model>(std::move(m));
}

}  // namespace travik::tokenizers
