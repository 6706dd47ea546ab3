#include "workflow/step_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace travik::workflow {

namespace {

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, StepBuilder, std::less<>> builders;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void register_step_builder(std::string step_id, StepBuilder builder) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  r.builders.insert_or_assign(std::move(step_id), std::move(builder));
}

std::shared_ptr<StepRegistration> lookup_step_builder(std::string_view step_id) {
  StepBuilder builder;
  {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    auto found = r.builders.find(step_id);
    if (found == r.builders.end()) return nullptr;
    builder = found->second;
  }
  // Called outside the lock: a builder may itself consult the registry.
  return builder ? builder() : nullptr;
}

std::vector<std::string> registered_step_ids() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  std::vector<std::string> ids;
  ids.reserve(r.builders.size());
  for (const auto& [id, builder] : r.builders) ids.push_back(id);
  return ids;
}

}  // namespace travik::workflow
