#pragma once
// RetryStack: the retry scopes a workflow context carries, most general first (provider, pipeline,
// workflow, step). A run sets `workflow`, dispatch sets `step` for each plain step.

#include <memory>

#include "base/retry/retry_config.h"

namespace travik::workflow {

struct RetryStack {
  std::shared_ptr<const retry::RetryConfig> provider;
  std::shared_ptr<const retry::RetryConfig> pipeline;
  std::shared_ptr<const retry::RetryConfig> workflow;
  std::shared_ptr<const retry::RetryConfig> step;

  // The first present of `call`, step, workflow, pipeline and provider, else the defaults.
  retry::RetryConfig resolve(const retry::RetryConfig* call = nullptr) const {
    if (call) return *call;
    for (const auto* scope : {&step, &workflow, &pipeline, &provider}) {
      if (*scope) return **scope;
    }
    return retry::RetryConfig{};
  }
};

}  // namespace travik::workflow
