// The builder and the start of a run: channels, context, run id, start event, loop task, handler.
#include "workflow/workflow.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "events/event_types.h"
#include "workflow/event_loop.h"

namespace travik::workflow {

// Assembles workflow definitions and starts runs of them. The builder collects steps, and build()
// checks their nesting, groups them by accepted event type and wraps the table in a Routes, whose
// constructor indexes the names by address. Both run methods go through start(), which makes fresh
// channels and a context, queues the start event and hands everything to the loop. Runs share the
// one Routes, and its index points into the table's own vectors, so the table must not change
// after construction.
Routes::Routes(RoutingTable table) : table_(std::move(table)) {
  constexpr std::string_view kBuiltIn[] = {events::StartEvent::kEventType, events::StopEvent::kEventType,
                                           events::InputRequestEvent::kEventType,
                                           events::InputResponseEvent::kEventType};
  // A name takes at most two slots, its interned text and a built-in's own, so a quarter-full
  // target leaves the index at most half full. Three names give 4 * 4 = 16 slots with at most 6 in
  // use.
  std::size_t slots = 8;
  while (slots < 4 * (table_.size() + 1)) slots *= 2;  // room for the built-in names too
  by_text_.resize(slots);
  for (const auto& [name, steps] : table_) {
    add_known(events::intern_event_type(name), &steps);
    for (auto builtin : kBuiltIn) {
      // A built-in event reports its own constant, whose address may differ from the interned
      // copy's, so both addresses are entered.
      if (builtin == name) add_known(builtin, &steps);
    }
  }
}

std::size_t Routes::slot_of(const char* text) const {
  // Fibonacci hashing of the address: its low bits are alignment, its high ones are shared.
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text)) * 0x9E3779B97F4A7C15ull;
  // Takes the product's upper half, where the address bits are mixed; the mask works as a modulo
  // only because the size is a power of two.
  return static_cast<std::size_t>(bits >> 32) & (by_text_.size() - 1);
}

// Linear probing that wraps at the end of the vector. The same address and length are entered
// once, as when interning returns the built-in's own text. The loop ends because empty slots
// remain.
void Routes::add_known(std::string_view text, const std::vector<WorkflowStep>* steps) {
  for (auto slot = slot_of(text.data());; slot = (slot + 1) & (by_text_.size() - 1)) {
    auto& known = by_text_[slot];
    if (known.text == text.data() && known.size == text.size()) return;
    if (known.text) continue;
    known = Known{text.data(), text.size(), steps};
    return;
  }
}

const std::vector<WorkflowStep>* Routes::find(std::string_view type) const {
  // Permanent texts never move or change, so one address with one length is always the same name.
  if (!by_text_.empty()) {
    for (auto slot = slot_of(type.data());; slot = (slot + 1) & (by_text_.size() - 1)) {
      const auto& known = by_text_[slot];
      // An empty slot shows only that this address is not indexed; the same name may still be
      // stored elsewhere, so the table decides.
      if (!known.text) break;
      if (known.text == type.data() && known.size == type.size()) return known.steps;
    }
  }
  auto found = table_.find(std::string(type));
  return found == table_.end() ? nullptr : &found->second;
}

// Like the other setters, this consumes the builder and returns it by move, so calls have to be
// chained or made on a moved builder.
WorkflowBuilder WorkflowBuilder::step(StepRegistration registration) && {
  steps_.emplace_back(std::move(registration));
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::add_subworkflow_step(SubWorkflowStep step) && {
  steps_.emplace_back(std::move(step));
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::add_parallel_subworkflows(ParallelSubWorkflowsStep step) && {
  steps_.emplace_back(std::move(step));
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::timeout(Duration timeout) && {
  timeout_ = timeout;
  return std::move(*this);
}
// Without this call the builder's default of 300 seconds applies.
WorkflowBuilder WorkflowBuilder::no_timeout() && {
  timeout_.reset();
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::retry_config(retry::RetryConfig config) && {
  retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::input_handler(std::shared_ptr<const InputHandler> handler) && {
  input_handler_ = std::move(handler);
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::auto_publish_events(bool enabled) && {
  auto_publish_events_ = enabled;
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::session_pause_policy(SessionPausePolicy policy) && {
  session_pause_policy_ = policy;
  return std::move(*this);
}
WorkflowBuilder WorkflowBuilder::home(runtime::Executor serial) && {
  home_ = std::move(serial);
  return std::move(*this);
}

std::string sub_workflow_depth_text() {
  return fmt::format("sub-workflows nest more than {} levels deep", kMaxSubWorkflowDepth);
}

namespace {
// A step with no workflow set counts as depth 0.
std::size_t child_depth(const SubWorkflowStep& step) { return step.workflow ? step.workflow->nesting_depth : 0; }
}  // namespace

Result<std::shared_ptr<Workflow>, WorkflowError> WorkflowBuilder::build() && {
  if (steps_.empty()) return fail(WorkflowError::validation_failed("workflow must have at least one step"));
  std::size_t deepest_child = 0;
  for (const auto& step : steps_) {
    if (const auto* sub = std::get_if<SubWorkflowStep>(&step))
      deepest_child = std::max(deepest_child, child_depth(*sub));
    if (const auto* parallel = std::get_if<ParallelSubWorkflowsStep>(&step)) {
      for (const auto& branch : parallel->branches) deepest_child = std::max(deepest_child, child_depth(branch));
    }
  }
  // This workflow adds a level of its own: a deepest child of 99 makes 100 and passes, a child of
  // 100 is refused.
  if (deepest_child >= kMaxSubWorkflowDepth) return fail(WorkflowError::validation_failed(sub_workflow_depth_text()));
  auto workflow = std::make_shared<Workflow>();
  workflow->nesting_depth = deepest_child + 1;
  // Sized once and filled in place: a run builds this table afresh, so for a long chain a rehash or a
  // second copy of every registration is a cost per step.
  auto routes = std::make_shared<RoutingTable>();
  std::size_t entries = 0;
  // Counts names accepted by several steps more than once, so the reservation is an upper bound on
  // the distinct keys.
  for (const auto& step : steps_) entries += step_accepts(step).size();
  routes->reserve(entries);
  for (auto& step : steps_) {
    const auto& accepts = step_accepts(step);
    const std::size_t count = accepts.size();
    // All accepted names but the last get a copy of the step. Writing k + 1 < count, not k < count
    // - 1, avoids unsigned wrap-around when a step accepts nothing.
    for (std::size_t k = 0; k + 1 < count; ++k) (*routes)[std::string(accepts[k])].push_back(step);
    if (count > 0) {
      // The key is built in its own statement because accepts may refer into the step, which the
      // next line moves from.
      auto& last = (*routes)[std::string(accepts[count - 1])];
      last.push_back(std::move(step));
    }
  }
  steps_.clear();
  workflow->routes_ = std::make_shared<const Routes>(std::move(*routes));
  workflow->name = std::move(name_);
  workflow->timeout = timeout_;
  workflow->retry_config = std::move(retry_config_);
  workflow->input_handler = std::move(input_handler_);
  workflow->auto_publish_events = auto_publish_events_;
  workflow->session_pause_policy = session_pause_policy_;
  workflow->home = std::move(home_);
  return workflow;
}

// A single step that does not run at home makes this false, and so does having no plain steps at
// all.
bool Workflow::steps_run_at_home() const {
  bool any_step = false;
  for (const auto& [type, entries] : routes()) {
    for (const auto& entry : entries) {
      const auto* step = std::get_if<StepRegistration>(&entry);
      if (step == nullptr) continue;
      if (!step->runs_at_home) return false;
      any_step = true;
    }
  }
  return any_step;
}

Result<WorkflowHandler, WorkflowError> Workflow::run(Json input) const {
  return start(std::move(input), nullptr, nullptr);
}

Result<WorkflowHandler, WorkflowError> Workflow::run_with_registry(Json input, SharedRegistry registry,
                                                                   SharedRetryConfig pipeline_retry) const {
  return start(std::move(input), std::move(registry), std::move(pipeline_retry));
}

Result<WorkflowHandler, WorkflowError> Workflow::start(Json input, SharedRegistry lent,
                                                       SharedRetryConfig pipeline_retry) const {
  RunChannels channels;

  // Nothing else can reach the new context yet, so it is filled directly rather than through its lock.
  Context context = lent ? Context::with_registry(channels.inbox, channels.stream, std::move(lent))
                         : Context::create(channels.inbox, channels.stream);
  auto& inner = *context.inner();
  // Only the workflow and pipeline scopes are filled here; the step scope is left to the
  // individual step.
  context.retry_stack.workflow = retry::scope_of(retry_config);
  context.retry_stack.pipeline = retry::scope_of(pipeline_retry);
  inner.session_pause_policy = session_pause_policy;
  inner.extension = run_extension;
  // The same id goes into the metadata as text and into the loop's settings.
  const auto run_id = Uuid::new_v4();
  inner.metadata["run_id"] = run_id.to_string();
  inner.metadata["workflow_name"] = name;
  // Taken before the context is moved into start_run below.
  SharedRegistry registry = inner.session_refs;

  // Queued before the loop starts, so the start event is already waiting when the loop first reads
  // the inbox.
  if (!channels.inbox->push_event(std::make_unique<events::StartEvent>(std::move(input)))) {
    return fail(WorkflowError::channel_closed());
  }
  // The settings carry copies and the shared routes, so the loop does not have to refer back to
  // this Workflow.
  return start_run(std::move(channels),
                   LoopSettings{name, run_id, timeout, routes_, input_handler, auto_publish_events, home},
                   std::move(context), std::move(registry));
}

}  // namespace travik::workflow
