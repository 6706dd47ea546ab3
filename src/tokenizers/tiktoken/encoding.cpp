// The BPE encoder: special tokens, pattern split, byte-pair merge.
#include "tokenizers/tiktoken/encoding.h"

#include <fmt/format.h>

#include "tokenizers/tiktoken/byte_pair_internal.h"
#include "tokenizers/tiktoken/rank_table_internal.h"
#include "tokenizers/tiktoken/split_pattern_internal.h"

namespace travik::tokenizers::tiktoken {

struct Encoding::Impl {
  std::string name;
  RankTable ranks;
  SplitPattern pattern;
  std::vector<SpecialToken> specials;

  // Calls on_segment(text) for the stretches between special tokens and on_special(rank) for each special
  // token, in text order. At any position the leftmost special token wins.
  template <class OnSegment, class OnSpecial>
  void for_each_segment(std::string_view text, OnSegment&& on_segment, OnSpecial&& on_special) const {
    // next_at[k]: where specials[k] next occurs at or after the cursor (npos: nowhere). Kept between rounds so
    // the text is searched once per special token, not once per occurrence of another one.
    std::vector<std::size_t> next_at(specials.size(), 0);
    std::vector<bool> searched(specials.size(), false);
    std::size_t cursor = 0;
    for (;;) {
      std::size_t best_pos = std::string_view::npos;
      std::size_t best = 0;
      for (std::size_t k = 0; k < specials.size(); ++k) {
        if (!searched[k] || (next_at[k] != std::string_view::npos && next_at[k] < cursor)) {
          next_at[k] = text.find(specials[k].text, cursor);
          searched[k] = true;
        }
        if (next_at[k] < best_pos) {
          best_pos = next_at[k];
          best = k;
        }
      }
      if (best_pos == std::string_view::npos) {
        if (cursor < text.size()) on_segment(text.substr(cursor));
        return;
      }
      if (best_pos > cursor) on_segment(text.substr(cursor, best_pos - cursor));
      on_special(specials[best].rank);
      cursor = best_pos + specials[best].text.size();
    }
  }
};

Encoding::Encoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoding::~Encoding() = default;

TokenizerResult<std::shared_ptr<const Encoding>> Encoding::build(const EncodingSpec& spec, std::string_view rank_file) {
  auto ranks = RankTable::parse(rank_file);
  if (!ranks) return fail(TokenizerError::load(fmt::format("{} for encoding {}", ranks.error(), spec.name)));
  auto pattern = SplitPattern::compile(spec.pattern);
  if (!pattern) {
    return fail(
        TokenizerError::load(fmt::format("invalid split pattern for encoding {}: {}", spec.name, pattern.error())));
  }
  auto impl = std::unique_ptr<Impl>(new Impl{std::string(spec.name),
                                             std::move(*ranks),
                                             std::move(*pattern),
                                             {spec.special_tokens.begin(), spec.special_tokens.end()}});
  return std::shared_ptr<const Encoding>(new Encoding(std::move(impl)));
}

const std::string& Encoding::name() const { return impl_->name; }

std::uint64_t Encoding::count_tokens(std::string_view text) const {
  std::uint64_t total = 0;
  impl_->for_each_segment(
      text,
      [&](std::string_view segment) {
        impl_->pattern.split(segment, [&](std::string_view piece) { total += piece_token_count(impl_->ranks, piece); });
      },
      [&](std::uint32_t) { ++total; });
  return total;
}

std::vector<std::uint32_t> Encoding::encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  impl_->for_each_segment(
      text,
      [&](std::string_view segment) {
        impl_->pattern.split(segment, [&](std::string_view piece) { encode_piece(impl_->ranks, piece, out); });
      },
      [&](std::uint32_t rank) { out.push_back(rank); });
  return out;
}

}  // namespace travik::tokenizers::tiktoken
