#pragma once
// Byte-pair merging of one piece: starting from single bytes, repeatedly join the adjacent pair whose joined
// bytes have the lowest rank (the leftmost such pair on a tie) until no adjacent pair is a token.
//
// Short pieces use a plain array rescanned after each join (fast for the few bytes most pieces have); long
// ones use a linked list with candidate pairs in one bucket per rank, so a megabyte-long piece costs about
// O(n), not O(n^2).

#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizers/tiktoken/rank_table_internal.h"

namespace travik::tokenizers::tiktoken {

inline constexpr std::size_t kHeapMergeThreshold = 128;

// Writes the start offset of every part of the merged piece into `starts`, followed by piece.size(); the
// piece must not be empty. Both strategies give the same parts (the threshold is a parameter for tests;
// `heap_spare` no longer changes anything, the long strategy keeping no heap of entries to sweep).
void byte_pair_merge(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts,
                     std::size_t heap_threshold = kHeapMergeThreshold, std::size_t heap_spare = SIZE_MAX);

// The number of tokens of one piece: 1 when the whole piece is a token, else the number of merged parts.
std::size_t piece_token_count(const RankTable& ranks, std::string_view piece);

// Appends the tokens of one piece to `out`.
void encode_piece(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& out);

}  // namespace travik::tokenizers::tiktoken
