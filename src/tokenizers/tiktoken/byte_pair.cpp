// Byte-pair merging of pieces.
#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "tokenizers/tiktoken/byte_pair_internal.h"

namespace travik::tokenizers::tiktoken {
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

// Heap merge for long pieces, in about 12 bytes per piece byte. Nodes are identified by their start offset,
// which never changes; a joined node keeps the left start and the right one dies.
//
// One array links the parts both ways: for a part [start, end), link[start] is end and, when the part is
// longer than a byte, link[end - 1] is start. The left neighbour of the part starting at s is then s - 1 when
// link[s - 1] == s (a one-byte part), else link[s - 1].
//
// Heap entries are {rank, start} packed in one word, so the lowest rank and then the leftmost start comes
// first. An entry goes stale when its node dies or its pair grows; a pair only ever grows, and longer bytes
// are a different token with a different rank, so "the node is alive and its pair's rank now equals the
// entry's" identifies a live entry. The rank is looked up again rather than stored per node.
class LongMerge {
 public:
  LongMerge(const RankTable& ranks, std::string_view piece, std::size_t heap_spare)
      : ranks_(ranks), piece_(piece), n_(static_cast<std::uint32_t>(piece.size())), link_(n_), dead_(n_, false) {
    // Room for stale entries before they are swept out; pages past the heap's high-water mark are never touched.
    heap_.reserve(n_ + std::min<std::size_t>(heap_spare, n_ / 2 + 16));
    for (std::uint32_t idx = 0; idx < n_; ++idx) {
      link_[idx] = idx + 1;
      const std::uint32_t rank = idx + 1 < n_ ? ranks.rank(piece.substr(idx, 2)) : kNone;
      if (rank != kNone) heap_.push_back(entry(rank, idx));
    }
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  // Joins pairs until none is a token.
  void run() {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      const std::uint64_t top = heap_.back();
      heap_.pop_back();
      if (!live(top)) continue;
      const auto node = static_cast<std::uint32_t>(top);
      const std::uint32_t right = link_[node];
      const std::uint32_t end = link_[right];
      dead_[right] = true;
      link_[node] = end;
      link_[end - 1] = node;
      push(node);
      if (node > 0) push(left_of(node));
    }
  }

  // Calls visit(start) for each part, in order.
  template <class Visit>
  void for_each_part(Visit&& visit) const {
    for (std::uint32_t node = 0; node < n_; node = link_[node]) visit(node);
  }

 private:
  static std::uint64_t entry(std::uint32_t rank, std::uint32_t node) {
    return (static_cast<std::uint64_t>(rank) << 32) | node;
  }

  std::uint32_t left_of(std::uint32_t node) const {
    const std::uint32_t before = link_[node - 1];
    return before == node ? node - 1 : before;
  }

  std::uint32_t pair_rank(std::uint32_t node) const {
    const std::uint32_t right = link_[node];
    if (right >= n_) return kNone;
    return ranks_.rank(piece_.substr(node, link_[right] - node));
  }

  bool live(std::uint64_t item) const {
    const auto node = static_cast<std::uint32_t>(item);
    return !dead_[node] && pair_rank(node) == static_cast<std::uint32_t>(item >> 32);
  }

  void push(std::uint32_t node) {
    const std::uint32_t rank = pair_rank(node);
    if (rank == kNone) return;
    if (heap_.size() == heap_.capacity()) sweep();
    heap_.push_back(entry(rank, node));
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  // Drops the stale entries instead of growing the heap: at most one entry per live node remains.
  void sweep() {
    std::erase_if(heap_, [&](std::uint64_t item) { return !live(item); });
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  const RankTable& ranks_;
  std::string_view piece_;
  std::uint32_t n_;
  std::vector<std::uint32_t> link_;
  std::vector<bool> dead_;
  std::vector<std::uint64_t> heap_;
};

void merge_long(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts,
                std::size_t heap_spare) {
  LongMerge merge(ranks, piece, heap_spare);
  merge.run();
  starts.clear();
  merge.for_each_part([&](std::uint32_t node) { starts.push_back(node); });
  starts.push_back(static_cast<std::uint32_t>(piece.size()));
}

}  // namespace

void byte_pair_merge(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts,
                     std::size_t heap_threshold, std::size_t heap_spare) {
  if (piece.size() > heap_threshold || piece.size() > kHeapMergeThreshold) {
    merge_long(ranks, piece, starts, heap_spare);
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
  LongMerge merge(ranks, piece, SIZE_MAX);
  merge.run();
  std::size_t count = 0;
  merge.for_each_part([&](std::uint32_t) { ++count; });
  return count;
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

}  // namespace travik::tokenizers::tiktoken
