#pragma once
// RetryStack: the retry policies of four nested scopes, resolved by precedence: a per-call policy, then
// step, workflow, pipeline, provider, then the RetryConfig defaults. A policy is taken whole from one scope;
// fields are never merged across scopes. A plain value: a workflow context carries one (a run sets
// `workflow` and `pipeline`, dispatch sets `step` for each plain step), and so does the Python RetryStack.

#include <memory>
#include <optional>

#include "base/retry/retry_config.h"

namespace travik::retry {

struct RetryStack {
  std::optional<RetryConfig> provider;  // lowest priority
  std::optional<RetryConfig> pipeline;
  std::optional<RetryConfig> workflow;
  std::optional<RetryConfig> step;  // highest before a per-call policy

  [[nodiscard]] RetryConfig resolve(const std::optional<RetryConfig>& call = std::nullopt) const {
    if (call) return *call;
    for (const auto* scope : {&step, &workflow, &pipeline, &provider}) {
      if (*scope) return **scope;
    }
    return RetryConfig{};
  }
};

// The policy a shared one holds, for setting a scope from a builder's shared policy.
[[nodiscard]] inline std::optional<RetryConfig> scope_of(const std::shared_ptr<const RetryConfig>& config) {
  return config ? std::optional<RetryConfig>(*config) : std::nullopt;
}

}  // namespace travik::retry
