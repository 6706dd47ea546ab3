// Building a snapshot of a live run: the context copies, and the walk over live session references that
// applies the run's pause policy.
#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "workflow/event_loop.h"

namespace travik::workflow {

namespace {
constexpr std::string_view kTarget = "travik_core::event_loop";

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

Json key_array(const std::vector<std::string>& keys) {
  Json out = Json::array();
  for (const auto& key : keys) out.push_back(key);
  return out;
}

// Serializes every reference that has a companion; returns the texts of the keys left over.
asio::awaitable<std::vector<std::string>> serialize_companions(SessionRefRegistry& registry, MetadataMap& metadata) {
  const auto live = co_await registry.keys();
  const auto companions = co_await registry.serializable_entries();
  Json serialized = Json::object();
  for (const auto& [key, companion] : companions) {
    const std::string tag(companion->travik_type_tag());
    auto bytes = companion->travik_serialize();
    if (!bytes) {
      TRAVIK_WARN(kTarget, "session ref serialization failed; dropping entry from snapshot",
                  diag::field("key", key.to_string()), diag::field("type_tag", tag),
                  diag::field("error", bytes.error().display()));
      continue;
    }
    Json record = Json::object();
    record["data"] = *bytes;
    record["type_tag"] = tag;
    serialized[key.to_string()] = std::move(record);
  }
  std::vector<std::string> leftover;
  for (const auto& key : live) {
    auto text = key.to_string();
    if (!serialized.contains(text)) leftover.push_back(std::move(text));
  }
  if (!serialized.empty()) metadata["__travik_serialized_session_refs"] = std::move(serialized);
  co_return leftover;
}

asio::awaitable<Result<void, WorkflowError>> snapshot_session_refs(const Context& context, MetadataMap& metadata) {
  Context ctx = context;
  const auto policy = co_await ctx.session_pause_policy();
  auto registry = co_await ctx.session_refs();
  for (const auto& key : co_await registry->keys()) {
    if (co_await registry->lifetime_of(key) == RefLifetime::UntilSnapshot) {
      (void)co_await registry->remove(key);
      TRAVIK_DEBUG(kTarget, "purged UntilSnapshot session ref before snapshot walk",
                   diag::field("key", key.to_string()));
    }
  }
  if (co_await registry->len() == 0) co_return Result<void, WorkflowError>();

  auto key_texts = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(4);
    for (const auto& key : co_await registry->keys()) out.push_back(key.to_string());
    co_return out;
  };
  switch (policy) {
    case SessionPausePolicy::HardError:
      co_return fail(WorkflowError::session_refs_not_serializable(co_await key_texts()));
    case SessionPausePolicy::WarnDrop: {
      auto keys = co_await key_texts();
      if (keys.empty()) co_return Result<void, WorkflowError>();
      TRAVIK_WARN(kTarget, "dropping live session refs from snapshot (WarnDrop policy)",
                  diag::field("count", keys.size()), diag::field("keys", join_keys(keys)));
      metadata["__travik_dropped_session_refs"] = key_array(keys);
      co_return Result<void, WorkflowError>();
    }
    case SessionPausePolicy::PickleOrError: {
      // Serialize what can be; a reference that cannot fails the snapshot, naming its key.
      MetadataMap staged;
      auto leftover = co_await serialize_companions(*registry, staged);
      if (!leftover.empty()) co_return fail(WorkflowError::session_refs_not_serializable(std::move(leftover)));
      for (auto& [key, value] : staged) metadata[key] = std::move(value);
      co_return Result<void, WorkflowError>();
    }
    case SessionPausePolicy::PickleOrSerialize: {
      auto leftover = co_await serialize_companions(*registry, metadata);
      if (!leftover.empty()) {
        TRAVIK_WARN(kTarget,
                    "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not implement "
                    "SessionRefSerializable)",
                    diag::field("count", leftover.size()), diag::field("keys", join_keys(leftover)));
        metadata["__travik_dropped_session_refs"] = key_array(leftover);
      }
      co_return Result<void, WorkflowError>();
    }
  }
  co_return Result<void, WorkflowError>();
}
}  // namespace

asio::awaitable<Result<WorkflowSnapshot, WorkflowError>> build_snapshot(const Context& context,
                                                                        const std::string& workflow_name, Uuid run_id) {
  Context ctx = context;
  WorkflowSnapshot snapshot;
  snapshot.context_state = co_await ctx.snapshot_state();
  snapshot.collected_events = co_await ctx.snapshot_collected_events();
  snapshot.metadata = co_await ctx.snapshot_metadata();
  auto walked = co_await snapshot_session_refs(ctx, snapshot.metadata);
  if (!walked) co_return fail(std::move(walked.error()));
  snapshot.version = SNAPSHOT_VERSION;
  snapshot.workflow_name = workflow_name;
  snapshot.run_id = run_id;
  snapshot.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  co_return snapshot;
}

}  // namespace travik::workflow
