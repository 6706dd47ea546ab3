// Runs requested sub-workflows on the workflow engine and keeps node entries in a workflow registry.
#include "peer/engine_invoker.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "events/builtin_events.h"
#include "workflow/step_registry.h"
#include "workflow/workflow.h"

namespace travik::peer {
namespace {

// A registry entry seen as a node value.
class SerializableValue final : public LiveValue {
 public:
  // The handle must not be null, because both overrides call through it.
  explicit SerializableValue(workflow::SerializableHandle handle) : handle_(std::move(handle)) {}
  std::string type_tag() const override { return std::string(handle_->travik_type_tag()); }
  Result<std::string, std::string> serialize() const override {
    auto bytes = handle_->travik_serialize();
    if (!bytes) return fail(bytes.error().display());
    return std::string(bytes->begin(), bytes->end());
  }
  // Lets RegistrySessionRefs::insert file the original handle again instead of wrapping this value
  // in another entry.
  const workflow::SerializableHandle& handle() const { return handle_; }

 private:
  workflow::SerializableHandle handle_;
};

// An entry the registry holds without a serializer: it can be dropped, never sent.
class OpaqueValue final : public LiveValue {
 public:
  // The tag is a fixed text, since such an entry offers nothing to ask for its type.
  // RegistrySessionRefs hands out this value where a null pointer would wrongly say that the key
  // is absent.
  std::string type_tag() const override { return kOpaqueTag; }
  Result<std::string, std::string> serialize() const override {
    return fail(workflow::SessionRefError::serialization_failed(kOpaqueTag, "the value has no serializer").display());
  }

 private:
  static constexpr const char* kOpaqueTag = "<live object>";
};

// A node value filed into a registry.
class LiveValueEntry final : public workflow::SessionRefSerializable {
 public:
  // The tag is read through value_, not through the parameter, which has been moved from by then.
  // This relies on value_ being declared before tag_, as members are initialised in declaration
  // order. The value must not be null.
  explicit LiveValueEntry(std::shared_ptr<LiveValue> value) : value_(std::move(value)), tag_(value_->type_tag()) {}
  Result<std::vector<std::uint8_t>, workflow::SessionRefError> travik_serialize() const override {
    auto bytes = value_->serialize();
    if (!bytes) return fail(workflow::SessionRefError::serialization_failed(tag_, bytes.error()));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  // Returns a view, so the text must live in this object: LiveValue::type_tag gives a temporary
  // string that would be gone by the time the caller reads it.
  std::string_view travik_type_tag() const override { return tag_; }

 private:
  std::shared_ptr<LiveValue> value_;
  std::string tag_;
};

// One started run. It holds the run's own registry next to the handler, so that the objects the
// run filed can still be read after the workflow has ended, and the node store they are then moved
// to.
class EngineRun final : public WorkflowRun {
 public:
  EngineRun(workflow::WorkflowHandler handler, workflow::SharedRegistry run_registry,
            std::shared_ptr<SessionRefs> node_store)
      : handler_(std::move(handler)), run_registry_(std::move(run_registry)), node_store_(std::move(node_store)) {}

  asio::awaitable<Result<RunOutcome, EngineFailure>> result() override {
    auto done = co_await handler_.await_result();
    // A failed run returns here, before the transfer below, so nothing from its registry reaches
    // the node store.
    if (!done) co_return fail(EngineFailure{done.error().display(), done.error().debug()});
    RunOutcome outcome;
    // When the final event is not a StopEvent the cast gives null and outcome.result keeps its
    // default; the run still counts as successful.
    if (const auto* stop = events::event_cast<events::StopEvent>(*done->event)) outcome.result = stop->result;
    // A store backed by a registry is filled through that registry directly, because its insert
    // reports whether the entry was taken, while SessionRefs::insert returns nothing.
    auto* shared = dynamic_cast<RegistrySessionRefs*>(node_store_.get());
    for (auto& [key, handle] : co_await run_registry_->serializable_entries()) {
      if (shared) {
        // A refused entry is skipped before its key is recorded, so created_refs does not name an
        // object that the node registry turned down.
        if (!co_await shared->registry()->insert_serializable_with_key(key, std::move(handle))) continue;
      } else {
        co_await node_store_->insert(key, std::make_shared<SerializableValue>(std::move(handle)));
      }
      outcome.created_refs.push_back(key);
    }
    co_return outcome;
  }

 private:
  workflow::WorkflowHandler handler_;
  workflow::SharedRegistry run_registry_;
  std::shared_ptr<SessionRefs> node_store_;
};

// A finished workflow definition. Each start creates a new registry, so the entries of two runs
// cannot mix before EngineRun::result moves them.
class EngineWorkflow final : public BuiltWorkflow {
 public:
  explicit EngineWorkflow(std::shared_ptr<workflow::Workflow> workflow) : workflow_(std::move(workflow)) {}

  Result<std::unique_ptr<WorkflowRun>, EngineFailure> start(BoxedJson input,
                                                            std::shared_ptr<SessionRefs> session_refs) override {
    auto run_registry = std::make_shared<workflow::SessionRefRegistry>();
    // The registry is passed as a copy of the shared pointer, since the same one goes to EngineRun
    // below. If the two differed, result() would look for the run's entries in the wrong place.
    auto handler = workflow_->run_with_registry(std::move(input.get()), run_registry);
    if (!handler) return fail(EngineFailure{handler.error().display(), handler.error().debug()});
    return std::unique_ptr<WorkflowRun>(
        new EngineRun(std::move(*handler), std::move(run_registry), std::move(session_refs)));
  }

 private:
  std::shared_ptr<workflow::Workflow> workflow_;
};

// Holds no state of its own: each build starts from a fresh builder and looks the steps up by id.
class EngineInvoker final : public SubWorkflowInvoker {
 public:
  Result<std::unique_ptr<BuiltWorkflow>, EngineFailure> build(std::string_view workflow_name,
                                                              const std::vector<std::string>& step_ids) override {
    workflow::WorkflowBuilder builder{std::string(workflow_name)};
    // Steps are added in the order of step_ids, and the first unknown id ends the build, so its
    // error names that id alone.
    for (const auto& step_id : step_ids) {
      auto registration = workflow::lookup_step_builder(step_id);
      if (!registration) {
        auto text = fmt::format("unknown step id `{}` — not found in step deserializer registry", step_id);
        return fail(EngineFailure{text, "UnknownStep(" + debug_quoted(step_id) + ")"});
      }
      // step() is called on the moved builder and its result assigned back, so the next pass works
      // on the builder that already holds this step.
      builder = std::move(builder).step(std::move(*registration));
    }
    auto built = std::move(builder).build();
    if (!built) return fail(EngineFailure{built.error().display(), built.error().debug()});
    return std::unique_ptr<BuiltWorkflow>(new EngineWorkflow(std::move(*built)));
  }
};

}  // namespace

// Files the value under a key chosen by the caller. A value that came from a registry gives back
// its own handle; any other kind is wrapped in a LiveValueEntry, whose constructor needs a
// non-null value.
asio::awaitable<void> RegistrySessionRefs::insert(Uuid key, std::shared_ptr<LiveValue> value) {
  workflow::SerializableHandle handle;
  if (auto* entry = dynamic_cast<SerializableValue*>(value.get())) handle = entry->handle();
  else handle = std::make_shared<LiveValueEntry>(std::move(value));
  // A full registry refuses the entry; the value then simply is not kept.
  (void)co_await registry_->insert_serializable_with_key(key, std::move(handle));
}

// Looks up twice: the first call settles whether the key exists, the second whether it can be
// serialized. Null therefore means absent, and an OpaqueValue means present without a serializer.
asio::awaitable<std::shared_ptr<LiveValue>> RegistrySessionRefs::get(Uuid key) const {
  if (!co_await registry_->get(key)) co_return nullptr;
  if (auto handle = co_await registry_->get_serializable(key))
    co_return std::make_shared<SerializableValue>(std::move(handle));
  co_return std::make_shared<OpaqueValue>();
}

asio::awaitable<std::shared_ptr<LiveValue>> RegistrySessionRefs::remove(Uuid key) {
  // The serializable handle must be fetched before the removal, as the registry can no longer
  // supply it afterwards. Whether the key was there is decided by remove() alone.
  auto serializable = co_await registry_->get_serializable(key);
  if (!co_await registry_->remove(key)) co_return nullptr;
  if (serializable) co_return std::make_shared<SerializableValue>(std::move(serializable));
  co_return std::make_shared<OpaqueValue>();
}

// Lists the serializable entries only; a key that get() answers with an OpaqueValue does not
// appear here.
asio::awaitable<std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>>> RegistrySessionRefs::entries() const {
  std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>> out;
  for (auto& [key, handle] : co_await registry_->serializable_entries())
    out.emplace_back(key, std::make_shared<SerializableValue>(std::move(handle)));
  co_return out;
}

// Asks the registry for its own count rather than counting entries(), which leaves out entries
// without a serializer.
asio::awaitable<std::size_t> RegistrySessionRefs::size() const { co_return co_await registry_->len(); }

std::shared_ptr<SubWorkflowInvoker> make_engine_invoker() { return std::make_shared<EngineInvoker>(); }

}  // namespace travik::peer
