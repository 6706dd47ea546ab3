// The step registry: a map split into shards, each under its own read-write lock, keyed by a hash seeded
// at random when the registry is made.
#include "workflow/step_registry.h"

#include <array>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/permanent_text.h"

namespace travik::workflow {

namespace {

constexpr std::size_t kShards = 16;

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<std::string_view, StepBuilder> builders;
};

struct Registry {
  Registry() : seed((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}
  std::size_t shard_of(std::string_view id) const {
    std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;  // FNV-1a over a random basis
    for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h % kShards);
  }
  const std::uint64_t seed;
  std::array<Shard, kShards> shards;
};

Registry& registry() {
  static auto* instance = new Registry();  // never destroyed
  return *instance;
}

}  // namespace

void register_step_builder(std::string_view step_id, StepBuilder builder) {
  Registry& r = registry();
  Shard& shard = r.shards[r.shard_of(step_id)];
  std::unique_lock guard(shard.lock);
  auto found = shard.builders.find(step_id);
  if (found != shard.builders.end()) {
    found->second = builder;
    return;
  }
  shard.builders.emplace(permanent_copy(step_id), builder);  // the id lives as long as the process
}

std::optional<StepRegistration> lookup_step_builder(std::string_view step_id) {
  Registry& r = registry();
  Shard& shard = r.shards[r.shard_of(step_id)];
  std::shared_lock guard(shard.lock);
  auto found = shard.builders.find(step_id);
  if (found == shard.builders.end()) return std::nullopt;
  return found->second();
}

std::vector<std::string_view> registered_step_ids() {
  Registry& r = registry();
  std::vector<std::string_view> ids;
  ids.reserve(4);
  for (auto& shard : r.shards) {
    std::shared_lock guard(shard.lock);
    for (const auto& [id, builder] : shard.builders) ids.push_back(id);
  }
  return ids;
}

}  // namespace travik::workflow
