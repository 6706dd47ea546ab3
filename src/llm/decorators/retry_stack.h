#pragma once
// RetryStack: the retry policies of four nested scopes, resolved by precedence: a per-call policy, then
// step, workflow, pipeline, provider, then the RetryConfig defaults. A policy is taken whole from one scope;
// fields are never merged across scopes. A plain value.

#include <optional>

#include "base/retry/retry_config.h"

namespace travik::llm::decorators {

struct RetryStack {
  std::optional<retry::RetryConfig> provider;  // lowest priority
  std::optional<retry::RetryConfig> pipeline;
  std::optional<retry::RetryConfig> workflow;
  std::optional<retry::RetryConfig> step;  // highest before a per-call policy

  [[nodiscard]] retry::RetryConfig resolve(const std::optional<retry::RetryConfig>& call = std::nullopt) const {
    if (call) return *call;
    for (const auto* scope : {&step, &workflow, &pipeline, &provider}) {
      if (*scope) return **scope;
    }
    return retry::RetryConfig{};
  }
};

}  // namespace travik::llm::decorators
