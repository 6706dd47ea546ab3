#pragma once
// The policy of the response cache decorator (cache.h): whether answers are cached, how long one may be
// served, and how many are kept. A plain value; every consumer copies it.

#include <cstdint>
#include <string_view>

namespace travik::llm::decorators {

// Only Off changes what the cache decorator does; the other three all cache by request content.
enum class CacheStrategy : std::uint8_t { Off = 0, ContentHash = 1, AnthropicEphemeral = 2, Auto = 3 };

// The record's member name as the configuration's representation shows it: Off reads "None".
[[nodiscard]] std::string_view cache_strategy_name(CacheStrategy strategy);

struct CacheConfig {
  CacheStrategy strategy = CacheStrategy::ContentHash;
  std::uint64_t ttl_seconds = 300;   // a stored answer is served while its age is at most this
  std::uint64_t max_entries = 1000;  // at this count a new key first evicts the oldest entry; 0 acts as 1

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

}  // namespace travik::llm::decorators
