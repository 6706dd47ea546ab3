// Byte-pair merging of pieces.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "tokenizers/tiktoken/byte_pair_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

constexpr std::uint32_t kNone = RankTable::kNone;

// The long merge's arrays, ten bytes or more per byte of the piece. Blocks that large are fresh mappings on every
// call, and for a piece of many megabytes taking their pages one 4 KB fault at a time cost a third of the merge;
// asked for huge pages, a call faults a few hundred times instead.
template <class T>
struct LargeAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT(google-explicit-constructor): rebinding converts

  T* allocate(std::size_t n) {
    T* block = std::allocator<T>{}.allocate(n);
#ifdef MADV_HUGEPAGE
    if (n * sizeof(T) >= 4 * kHugePage) {
      const auto start = reinterpret_cast<std::uintptr_t>(block);
      const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
      const std::uintptr_t end = (start + n * sizeof(T)) & ~(kHugePage - 1);
      // Only advice: where the system has no huge pages the block works as it is.
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return block;
  }
  void deallocate(T* block, std::size_t n) { std::allocator<T>{}.deallocate(block, n); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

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
    // The lowest rank, leftmost on a tie, as the minimum of rank and index packed in one word: a scan without
    // branches, which mispredict on every new minimum.
    std::uint64_t lowest = UINT64_MAX;
    for (std::size_t idx = 0; idx + 1 < count; ++idx) {
      lowest = std::min(lowest, std::uint64_t{parts[idx].second} << 32 | idx);
    }
    if (static_cast<std::uint32_t>(lowest >> 32) == kNone) break;
    const std::size_t best_idx = static_cast<std::uint32_t>(lowest);
    if (best_idx > 0) parts[best_idx - 1].second = joined_rank(best_idx - 1);
    parts[best_idx].second = joined_rank(best_idx);
    std::move(parts.begin() + best_idx + 2, parts.begin() + count, parts.begin() + best_idx + 1);
    --count;
  }
  return count;
}

// Merge for long pieces, in about 10 bytes per piece byte and time linear in the piece for the usual rank
// files. Nodes are identified by their start offset, which never changes; a joined node keeps the left start
// and the right one dies.
//
// One array links the parts both ways: for a part [start, end), link[start] is end and, when the part is
// longer than a byte, link[end - 1] is start. The left neighbour of the part starting at s is then s - 1 when
// link[s - 1] == s (a one-byte part), else link[s - 1].
//
// Candidate pairs wait in one bucket per rank, taken lowest rank first and, within a rank, leftmost first: the
// order a heap of {rank, start} would give. A join makes pairs of other ranks (longer bytes are another
// token), which mostly rank higher and arrive left to right, so a bucket is a list appended in order and
// sorted only when a start arrives out of order. A pair ranked at or below the bucket being taken interrupts
// it, so the order stays exact for any rank file. An entry goes stale when its node dies or its pair grows; a
// pair only ever grows, so "the node is alive and its pair's rank is the bucket's" identifies a live entry.
class LongMerge {
 public:
  LongMerge(const RankTable& ranks, std::string_view piece)
      : ranks_(ranks), piece_(piece), n_(static_cast<std::uint32_t>(piece.size())), link_(n_), dead_(n_, false) {
    cache_.fill(CacheSlot{kNone, 0});
    // Each pair's rank, held in link_ for now, and each bucket's count of them in its `next`: every bucket is then
    // sized once instead of growing by doubling (a repeated character puts a pair per byte in one bucket).
    for (std::uint32_t idx = 0; idx < n_; ++idx) {
      const std::uint32_t rank = idx + 1 < n_ ? ranks.rank(piece.substr(idx, 2)) : kNone;
      link_[idx] = rank;
      if (rank != kNone) ++buckets_[bucket_index(rank)].next;
    }
    for (Bucket& bucket : buckets_) {
      bucket.starts.reserve(bucket.next);
      bucket.next = 0;
    }
    for (std::uint32_t idx = 0; idx < n_; ++idx) {
      const std::uint32_t rank = link_[idx];
      link_[idx] = idx + 1;
      if (rank != kNone) add(rank, idx);
    }
  }

  // Joins pairs until none is a token.
  void run() {
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      const std::uint32_t rank = queue_.back();
      queue_.pop_back();
      const std::uint32_t bucket_idx = bucket_index(rank);
      {
        Bucket& bucket = buckets_[bucket_idx];
        bucket.queued = false;
        if (!bucket.sorted) {
          std::sort(bucket.starts.begin() + static_cast<std::ptrdiff_t>(bucket.next), bucket.starts.end());
          bucket.sorted = true;
        }
      }
      current_ = rank;
      interrupted_ = false;
      for (;;) {
        Bucket& bucket = buckets_[bucket_idx];  // again after each join: adding may move the buckets
        if (bucket.next == bucket.starts.size()) {
          bucket.starts.clear();
          bucket.next = 0;
          break;
        }
        const std::uint32_t node = bucket.starts[bucket.next++];
        if (dead_[node] || pair_rank(node) != rank) continue;
        join(node);
        if (interrupted_) {
          Bucket& rest = buckets_[bucket_idx];
          if (rest.next < rest.starts.size() && !rest.queued) enqueue(rest, rank);
          break;
        }
      }
    }
  }

  // Calls visit(start) for each part, in order.
  template <class Visit>
  void for_each_part(Visit&& visit) const {
    for (std::uint32_t node = 0; node < n_; node = link_[node]) visit(node);
  }

 private:
  struct Bucket {
    LargeVector<std::uint32_t> starts;
    std::size_t next = 0;  // starts before it are taken
    bool sorted = true;    // starts from `next` on are in order
    bool queued = false;   // its rank is in queue_
  };
  struct CacheSlot {
    std::uint32_t rank;
    std::uint32_t bucket;
  };

  void join(std::uint32_t node) {
    const std::uint32_t right = link_[node];
    const std::uint32_t end = link_[right];
    dead_[right] = true;
    link_[node] = end;
    link_[end - 1] = node;
    if (const std::uint32_t rank = pair_rank(node); rank != kNone) add(rank, node);
    if (node > 0) {
      const std::uint32_t left = left_of(node);
      if (const std::uint32_t rank = pair_rank(left); rank != kNone) add(rank, left);
    }
  }

  std::uint32_t bucket_index(std::uint32_t rank) {
    CacheSlot& cached = cache_[rank % cache_.size()];
    if (cached.rank == rank) return cached.bucket;
    const auto [it, inserted] = bucket_of_rank_.try_emplace(rank, static_cast<std::uint32_t>(buckets_.size()));
    if (inserted) buckets_.emplace_back();
    cached = CacheSlot{rank, it->second};
    return it->second;
  }

  void enqueue(Bucket& bucket, std::uint32_t rank) {
    bucket.queued = true;
    queue_.push_back(rank);
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
  }

  void add(std::uint32_t rank, std::uint32_t node) {
    Bucket& bucket = buckets_[bucket_index(rank)];
    if (bucket.next < bucket.starts.size() && node < bucket.starts.back()) bucket.sorted = false;
    bucket.starts.push_back(node);
    if (!bucket.queued) enqueue(bucket, rank);
    if (rank <= current_) interrupted_ = true;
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

  const RankTable& ranks_;
  std::string_view piece_;
  std::uint32_t n_;
  LargeVector<std::uint32_t> link_;
  std::vector<bool> dead_;
  std::vector<Bucket> buckets_;
  std::unordered_map<std::uint32_t, std::uint32_t> bucket_of_rank_;
  std::array<CacheSlot, 64> cache_;
  std::vector<std::uint32_t> queue_;  // min-heap of the ranks whose buckets hold entries
  std::uint32_t current_ = 0;         // the rank being taken
  bool interrupted_ = false;
};

void merge_long(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts, std::size_t) {
  LongMerge merge(ranks, piece);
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
  LongMerge merge(ranks, piece);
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
