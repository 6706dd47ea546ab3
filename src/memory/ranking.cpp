/*
 * Filters, scores and cuts search candidates. rank_positions does the work on pointers and answers
 * with positions, so no entry is copied while ranking; rank_entries and rank_views turn those
 * positions into results, the first by moving from a vector it owns, the second by copying from
 * entries that stay with their holder.
 */
#include "memory/ranking.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "memory/metadata_filter.h"

namespace travik::memory {

// `scores` is an output, indexed by candidate position and not by rank; a candidate the filter
// refuses keeps 0.0 there and is never scored.
std::vector<std::size_t> rank_positions(std::span<const StoredEntry* const> candidates,
                                        const std::optional<Json>& filter, std::uint64_t limit, ScoreFn score,
                                        std::vector<double>& scores) {
  std::vector<std::size_t> kept;
  kept.reserve(candidates.size());
  scores.assign(candidates.size(), 0.0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (filter && !metadata_matches(candidates[i]->metadata.get(), *filter)) continue;
    scores[i] = score(*candidates[i]);
    kept.push_back(i);
  }
  // The minimum is taken in 64 bits, so a limit above the number of kept entries just means all of
  // them. Scores 0.5, 0.9, 0.5 with limit 2 give positions 1, 0.
  const auto keep = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, kept.size()));
  // Position as the tie-break makes the partial sort equal to a stable sort cut at `keep`.
  std::partial_sort(kept.begin(), kept.begin() + keep, kept.end(), [&](std::size_t a, std::size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  });
  kept.resize(static_cast<std::size_t>(keep));
  return kept;
}

std::vector<MemoryResult> rank_entries(std::vector<StoredEntry> candidates, const std::optional<Json>& filter,
                                       std::uint64_t limit, ScoreFn score) {
  std::vector<const StoredEntry*> views;
  views.reserve(candidates.size());
  // The pointers lead into `candidates`, which must not grow or shrink until the results are
  // built.
  for (const StoredEntry& entry : candidates) views.push_back(&entry);
  std::vector<double> scores;
  const auto kept = rank_positions(views, filter, limit, score, scores);
  std::vector<MemoryResult> results;
  results.reserve(kept.size());
  for (const std::size_t i : kept) {
    // Moving is possible only now that scoring is over; the positions are distinct, so each entry
    // is moved from at most once.
    StoredEntry& entry = candidates[i];
    results.push_back(MemoryResult{std::move(entry.id), std::move(entry.text), scores[i], std::move(entry.metadata)});
  }
  return results;
}

std::vector<MemoryResult> rank_views(std::span<const StoredEntry* const> candidates, const std::optional<Json>& filter,
                                     std::uint64_t limit, ScoreFn score) {
  std::vector<double> scores;
  const auto kept = rank_positions(candidates, filter, limit, score, scores);
  std::vector<MemoryResult> results;
  results.reserve(kept.size());
  for (const std::size_t i : kept) {
    const StoredEntry& entry = *candidates[i];
    results.push_back(MemoryResult{entry.id, entry.text, scores[i], entry.metadata});
  }
  return results;
}

}  // namespace travik::memory
