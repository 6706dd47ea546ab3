#pragma once
// RetryStack: the retry scopes a workflow context carries, most general first (provider, pipeline,
// workflow, step). A run sets `workflow`, dispatch sets `step` for each plain step.

#include <memory>

#include "llm/retry_config.h"

namespace travik::workflow {

struct RetryStack {
  std::shared_ptr<const llm::RetryConfig> provider;
  std::shared_ptr<const llm::RetryConfig> pipeline;
  std::shared_ptr<const llm::RetryConfig> workflow;
  std::shared_ptr<const llm::RetryConfig> step;

  // The first present of `call`, step, workflow, pipeline and provider, else the defaults.
  llm::RetryConfig resolve(const llm::RetryConfig* call = nullptr) const {
    if (call) return *call;
    for (const auto* scope : {&step, &workflow, &pipeline, &provider}) {
      if (*scope) return **scope;
    }
    return llm::RetryConfig{};
  }
};

}  // namespace travik::workflow
