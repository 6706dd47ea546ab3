#pragma once
// The seam between the peer server and the workflow engine: build a workflow from registered step ids,
// start it on the node's session store, await its outcome. The engine's run entry points implement it;
// tests supply their own.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "peer/session_refs.h"

namespace travik::peer {

// An engine error: its display text (sent to the caller) and its debug form (for diagnostics only).
struct EngineFailure {
  std::string text;
  std::string debug;
};

struct RunOutcome {
  // The stop event's result; absent when the run ended on another terminal event.
  std::optional<BoxedJson> result;
  // Keys of the session objects this run put into the store.
  std::vector<Uuid> created_refs;
};

// One started run. Destroying it before its outcome is taken aborts the run.
class WorkflowRun {
 public:
  virtual ~WorkflowRun() = default;
  // Awaits the outcome; called once. Must end promptly when its task is cancelled.
  virtual asio::awaitable<Result<RunOutcome, EngineFailure>> result() = 0;
};

// A built workflow, ready to run once.
class BuiltWorkflow {
 public:
  virtual ~BuiltWorkflow() = default;
  // Starts the run with `input` as its start data, keeping its session objects in `session_refs`.
  [[nodiscard]] virtual Result<std::unique_ptr<WorkflowRun>, EngineFailure> start(
      BoxedJson input, std::shared_ptr<SessionRefs> session_refs) = 0;
};

class SubWorkflowInvoker {
 public:
  virtual ~SubWorkflowInvoker() = default;
  // Builds the workflow `workflow_name` from the registrations of `step_ids`, in order (the engine's
  // defaults apply, a 300-second run timeout among them). Fails on an unknown id or an empty list.
  [[nodiscard]] virtual Result<std::unique_ptr<BuiltWorkflow>, EngineFailure> build(
      std::string_view workflow_name, const std::vector<std::string>& step_ids) = 0;
};

}  // namespace travik::peer
