// Byte-pair merging of pieces.
#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "llm/tokens/byte_pair_internal.h"

namespace travik::llm::tokens {
namespace {

constexpr std::uint32_t kNone = RankTable::kNone;

// Rescanning merge for short pieces. parts[i] = {start of part i, rank of joining part i with part i+1}; the
// last two entries are sentinels (the last byte's part and the end). Returns the number of entries kept.
template <class Parts>
std::size_t merge_short(const RankTable& ranks, std::string_view piece, Parts& parts) {
  const std::size_t n = piece.size();
  std::size_t count = 0;
  for (std::size_t idx = 0; idx + 1 < n; ++idx) {
    parts[count++] = {static_cast<std::uint32_t>(idx), ranks.rank(piece.substr(idx, 2))};
  }
  parts[count++] = {static_cast<std::uint32_t>(n - 1), kNone};
  parts[count++] = {static_cast<std::uint32_t>(n), kNone};

  // The rank of joining part idx with its right neighbour, when idx+1 exists and is not the end sentinel.
  const auto joined_rank = [&](std::size_t idx) {
    if (idx + 3 >= count) return kNone;
    return ranks.rank(piece.substr(parts[idx].first, parts[idx + 3].first - parts[idx].first));
  };

  for (;;) {
    std::uint32_t best = kNone;
    std::size_t best_idx = 0;
    for (std::size_t idx = 0; idx + 1 < count; ++idx) {
      if (parts[idx].second < best) {
        best = parts[idx].second;
        best_idx = idx;
      }
    }
    if (best == kNone) break;
    if (best_idx > 0) parts[best_idx - 1].second = joined_rank(best_idx - 1);
    parts[best_idx].second = joined_rank(best_idx);
    std::move(parts.begin() + best_idx + 2, parts.begin() + count, parts.begin() + best_idx + 1);
    --count;
  }
  return count;
}

// Heap merge for long pieces. Nodes are identified by their start offset, which never changes; a joined node
// keeps the left start and the right one dies. Heap entries go stale when a node dies or its pair grows; a
// pair only ever grows, and longer bytes are a different token with a different rank, so "the node is alive
// and its current rank equals the entry's" identifies a live entry.
void merge_long(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  std::vector<std::uint32_t> next(n), prev(n), rank(n);
  std::vector<bool> dead(n, false);
  using Entry = std::pair<std::uint32_t, std::uint32_t>;  // {rank, start}: the lowest rank, then leftmost
  std::vector<Entry> heap;
  heap.reserve(n);
  for (std::uint32_t idx = 0; idx < n; ++idx) {
    next[idx] = idx + 1;
    prev[idx] = idx == 0 ? n : idx - 1;
    rank[idx] = idx + 1 < n ? ranks.rank(piece.substr(idx, 2)) : kNone;
    if (rank[idx] != kNone) heap.emplace_back(rank[idx], idx);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  const auto pair_rank = [&](std::uint32_t node) {
    const std::uint32_t right = next[node];
    if (right >= n) return kNone;
    const std::uint32_t end = next[right];
    return ranks.rank(piece.substr(node, end - node));
  };
  const auto update = [&](std::uint32_t node) {
    rank[node] = pair_rank(node);
    if (rank[node] != kNone) {
      heap.emplace_back(rank[node], node);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const auto [entry_rank, node] = heap.back();
    heap.pop_back();
    if (dead[node] || rank[node] != entry_rank) continue;
    const std::uint32_t right = next[node];
    dead[right] = true;
    next[node] = next[right];
    if (next[right] < n) prev[next[right]] = node;
    update(node);
    if (prev[node] < n) update(prev[node]);
  }
  starts.clear();
  for (std::uint32_t node = 0; node < n; node = next[node]) starts.push_back(node);
  starts.push_back(n);
}

}  // namespace

void byte_pair_merge(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts,
                     std::size_t heap_threshold) {
  if (piece.size() > heap_threshold || piece.size() > kHeapMergeThreshold) {
    merge_long(ranks, piece, starts);
    return;
  }
  std::array<std::pair<std::uint32_t, std::uint32_t>, kHeapMergeThreshold + 1> parts;
  const std::size_t count = merge_short(ranks, piece, parts);
  starts.clear();
  for (std::size_t idx = 0; idx < count; ++idx) starts.push_back(parts[idx].first);
}

std::size_t piece_token_count(const RankTable& ranks, std::string_view piece) {
  if (piece.empty()) return 0;
  if (ranks.rank(piece) != kNone) return 1;
  if (piece.size() <= kHeapMergeThreshold) {
    std::array<std::pair<std::uint32_t, std::uint32_t>, kHeapMergeThreshold + 1> parts;
    return merge_short(ranks, piece, parts) - 1;
  }
  thread_local std::vector<std::uint32_t> starts;
  merge_long(ranks, piece, starts);
  return starts.size() - 1;
}

void encode_piece(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& out) {
  if (piece.empty()) return;
  if (const std::uint32_t whole = ranks.rank(piece); whole != kNone) {
    out.push_back(whole);
    return;
  }
  thread_local std::vector<std::uint32_t> starts;
  byte_pair_merge(ranks, piece, starts);
  for (std::size_t idx = 0; idx + 1 < starts.size(); ++idx) {
    out.push_back(ranks.rank(piece.substr(starts[idx], starts[idx + 1] - starts[idx])));
  }
}

}  // namespace travik::llm::tokens
