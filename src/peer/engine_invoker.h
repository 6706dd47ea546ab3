#pragma once
// The workflow engine behind a peer server: workflows built from the process-wide step registry and run
// by the engine, and a node store that keeps its entries in a workflow session registry, so in-process
// runs and remote peers share one set of live objects. Used by the Python peer server.

#include <memory>

#include "peer/invoker.h"
#include "peer/session_refs.h"
#include "workflow/session_ref_registry.h"

namespace travik::peer {

// A node store over a workflow session registry. Its live values are the registry's serializable
// entries; an entry without a serializer can be released but not dereferenced. Each operation awaits the
// registry's own.
class RegistrySessionRefs final : public SessionRefs {
 public:
  explicit RegistrySessionRefs(workflow::SharedRegistry registry) : registry_(std::move(registry)) {}

  const workflow::SharedRegistry& registry() const { return registry_; }

  using SessionRefs::insert;
  asio::awaitable<void> insert(Uuid key, std::shared_ptr<LiveValue> value) override;
  asio::awaitable<std::shared_ptr<LiveValue>> get(Uuid key) const override;
  asio::awaitable<std::shared_ptr<LiveValue>> remove(Uuid key) override;
  asio::awaitable<std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>>> entries() const override;
  asio::awaitable<std::size_t> size() const override;

 private:
  workflow::SharedRegistry registry_;
};

// Builds each workflow with the engine's defaults from the registrations of its step ids. Every run gets a
// registry of its own; when it ends, its serializable entries move into the node store under the same keys,
// and exactly those keys are the run's created references (another run's objects are never named).
[[nodiscard]] std::shared_ptr<SubWorkflowInvoker> make_engine_invoker();

}  // namespace travik::peer
