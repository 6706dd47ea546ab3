#pragma once
// Ranking of search candidates: drop what the metadata filter refuses, score the rest, keep the best
// `limit` by descending score, equal scores in the candidates' order (a stable sort cut at `limit`).
// Every candidate is scored before the cut, so the best match never depends on where it was listed.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/function_ref.h"
#include "base/json/fwd.h"
#include "memory/stored_entry.h"

namespace travik::memory {

using ScoreFn = FunctionRef<double(const StoredEntry&)>;

// Positions (into `candidates`) of the kept entries, best first.
std::vector<std::size_t> rank_positions(std::span<const StoredEntry* const> candidates,
                                        const std::optional<Json>& filter, std::uint64_t limit, ScoreFn score,
                                        std::vector<double>& scores);

// The kept candidates as results, moved out of `candidates`.
std::vector<MemoryResult> rank_entries(std::vector<StoredEntry> candidates, const std::optional<Json>& filter,
                                       std::uint64_t limit, ScoreFn score);

// The kept candidates as results, copied.
std::vector<MemoryResult> rank_views(std::span<const StoredEntry* const> candidates, const std::optional<Json>& filter,
                                     std::uint64_t limit, ScoreFn score);

}  // namespace travik::memory
