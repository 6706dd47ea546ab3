#pragma once
// RetryStack: the retry policies of four nested scopes, resolved by precedence: a per-call policy, then
// step, workflow, pipeline, provider, then the RetryConfig defaults. A policy is taken whole from one scope;
// fields are never merged across scopes. A plain value.

#include <optional>

#include "llm/retry_config.h"

namespace travik::llm::decorators {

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

}  // namespace travik::llm::decorators
