// Step registrations and routing-entry accessors.
#include "workflow/step.h"

#include "events/event_types.h"

namespace travik::workflow {

// Builds a step registration from its parts and reads the name and accepted types out of any kind
// of routing entry. Copies of a registration share one handler and one semaphore, so a limit of 3
// holds across all the copies together.
StepRegistration StepRegistration::make(std::string name, std::vector<std::string_view> accepts, StepHandler handler,
                                        std::size_t max_concurrency, std::optional<Duration> timeout,
                                        std::vector<std::string_view> emits, SharedRetryConfig retry_config) {
  StepRegistration out;
  out.name = std::move(name);
  for (auto type : accepts) out.accepts.push_back(events::intern_event_type(type));
  for (auto type : emits) out.emits.push_back(events::intern_event_type(type));
  out.timeout = timeout;
  out.handler = std::make_shared<const StepHandler>(std::move(handler));
  out.max_concurrency = max_concurrency;
  // With a limit of 0 the pointer stays null, which stands for unlimited.
  if (max_concurrency > 0) out.semaphore = std::make_shared<runtime::Semaphore>(max_concurrency);
  out.retry_config = std::move(retry_config);
  return out;
}

const std::string& step_name(const WorkflowStep& step) {
  // The spelled-out reference return type matters: plain deduction would copy the name and leave
  // the caller a dangling reference.
  return std::visit([](const auto& entry) -> const std::string& { return entry.name; }, step);
}

const std::vector<std::string_view>& step_accepts(const WorkflowStep& step) {
  return std::visit([](const auto& entry) -> const std::vector<std::string_view>& { return entry.accepts; }, step);
}

}  // namespace travik::workflow
