// Building a snapshot of a live run: the context copies, and the walk over live session references that
// applies the run's pause policy.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <optional>

#include "base/diag/diagnostics.h"
#include "base/time_text.h"
#include "workflow/event_loop.h"
#include "workflow/live_object_pickler.h"

namespace travik::workflow {

namespace {
// Turns a live Context into a WorkflowSnapshot. build_snapshot copies state, collected events and
// metadata out of the context, then passes the metadata copy to snapshot_session_refs, which
// records there what became of the live session references. That walk first purges the
// UntilSnapshot references from the registry, then follows the run's SessionPausePolicy: fail,
// drop with a warning, or write through serialize_references. Written references end up under
// "__travik_serialized_session_refs" and dropped ones under "__travik_dropped_session_refs".
constexpr std::string_view kSnapshotBuildTarget = "travik_core::event_loop";

// Text for log fields only, such as "a, b"; the metadata gets the same keys as a JSON array from
// key_array.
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

// The byte vector becomes a JSON array of numbers, not a binary value, so bytes {1, 2} tagged "t"
// give {"data": [1, 2], "type_tag": "t"}.
Json serialized_record(std::string_view type_tag, std::vector<std::uint8_t> bytes) {
  Json record = Json::object();
  record["data"] = std::move(bytes);
  record["type_tag"] = type_tag;
  return record;
}

// A live reference that the walk could not write: its key text and, when the pickler refused it, why.
struct Unwritten {
  std::string key;
  std::optional<std::string> problem;
};

// Serializes every reference that has a companion, then, when a pickler is installed, every other live reference
// through it; returns the references left unwritten, in live-key order.
asio::awaitable<std::vector<Unwritten>> serialize_references(SessionRefRegistry& registry, MetadataMap& metadata) {
  // The order of this list is the order of the returned leftovers.
  const auto live = co_await registry.keys();
  const auto companions = co_await registry.serializable_entries();
  Json serialized = Json::object();
  for (const auto& [key, companion] : companions) {
    const std::string tag(companion->travik_type_tag());
    auto bytes = companion->travik_serialize();
    // A failure here is not final: the key stays out of `serialized`, so the second loop offers
    // the same reference to the pickler, or returns it as unwritten when none is installed.
    if (!bytes) {
      TRAVIK_WARN(kSnapshotBuildTarget, "session ref serialization failed; dropping entry from snapshot",
                  diag::field("key", key.to_string()), diag::field("type_tag", tag),
                  diag::field("error", bytes.error().display()));
      continue;
    }
    serialized[key.to_string()] = serialized_record(tag, std::move(*bytes));
  }
  const LiveObjectPickler pickler = live_object_pickler();
  std::vector<Unwritten> unwritten;
  for (const auto& key : live) {
    auto text = key.to_string();
    // Matching is by key text, the same text that names the record in the metadata.
    if (serialized.contains(text)) continue;
    std::optional<std::string> problem;
    if (pickler != nullptr) {
      // The object is held by this walk while the pickler runs; no registry lock is held.
      LiveObject object = co_await registry.get(key);
      // Three outcomes: no value (the object is gone or the pickler declined) leaves the reference
      // unwritten without a reason, an error leaves it unwritten with one, and a success stores a
      // record.
      if (auto pickled = object ? pickler(object) : std::nullopt) {
        if (*pickled) {
          serialized[text] = serialized_record((*pickled)->type_tag, std::move((*pickled)->bytes));
          continue;
        }
        const auto& failure = pickled->error();
        problem = fmt::format("{} ({}): {}", text, failure.type_name, failure.message);
      }
    }
    unwritten.push_back(Unwritten{std::move(text), std::move(problem)});
  }
  // Nothing written means no key in the metadata, rather than an empty object.
  if (!serialized.empty()) metadata["__travik_serialized_session_refs"] = std::move(serialized);
  co_return unwritten;
}

std::vector<std::string> unwritten_keys(const std::vector<Unwritten>& unwritten) {
  std::vector<std::string> out;
  out.reserve(unwritten.size());
  for (const auto& entry : unwritten) out.push_back(entry.key);
  return out;
}

asio::awaitable<Result<void, WorkflowError>> snapshot_session_refs(const Context& context, MetadataMap& metadata) {
  Context ctx = context;
  const auto policy = co_await ctx.session_pause_policy();
  auto registry = co_await ctx.session_refs();
  // This purge comes before the policy is applied, so a run whose only references are
  // UntilSnapshot ones passes even under HardError. The removal stays in effect if the snapshot
  // then fails.
  for (const auto& key : co_await registry->keys()) {
    if (co_await registry->lifetime_of(key) == RefLifetime::UntilSnapshot) {
      (void)co_await registry->remove(key);
      TRAVIK_DEBUG(kSnapshotBuildTarget, "purged UntilSnapshot session ref before snapshot walk",
                   diag::field("key", key.to_string()));
    }
  }
  if (co_await registry->len() == 0) co_return Result<void, WorkflowError>();

  // The closure holds its captures by reference and must outlive the coroutine it starts; it lives
  // in this frame and each call is awaited at once.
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
      // The keys are read again after the len() test, in a separate await, so the list can have
      // become empty meanwhile; then no empty dropped list is recorded.
      if (keys.empty()) co_return Result<void, WorkflowError>();
      TRAVIK_WARN(kSnapshotBuildTarget, "dropping live session refs from snapshot (WarnDrop policy)",
                  diag::field("count", keys.size()), diag::field("keys", join_keys(keys)));
      metadata["__travik_dropped_session_refs"] = key_array(keys);
      co_return Result<void, WorkflowError>();
    }
    case SessionPausePolicy::PickleOrError: {
      // Serialize and pickle what can be; a reference that cannot be written fails the snapshot, naming its
      // key (and, when the pickler refused it, its type and why).
      MetadataMap staged;
      // Writing goes to `staged` first, so a refused snapshot leaves the caller's metadata
      // unchanged.
      auto unwritten = co_await serialize_references(*registry, staged);
      if (!unwritten.empty()) {
        std::vector<std::string> problems;
        for (auto& entry : unwritten) problems.push_back(entry.problem ? std::move(*entry.problem) : entry.key);
        co_return fail(WorkflowError::session_refs_not_serializable(std::move(problems)));
      }
      for (auto& [key, value] : staged) metadata[key] = std::move(value);
      co_return Result<void, WorkflowError>();
    }
    case SessionPausePolicy::PickleOrSerialize: {
      // This policy does not fail on leftovers, so records go straight into the metadata without
      // staging.
      auto unwritten = co_await serialize_references(*registry, metadata);
      for (const auto& entry : unwritten) {
        // Entries without a reason get no warning of their own here; they still appear in the
        // summary below and in the dropped list.
        if (!entry.problem) continue;
        TRAVIK_WARN(kSnapshotBuildTarget, "session ref serialization failed; dropping entry from snapshot",
                    diag::field("key", entry.key), diag::field("error", *entry.problem));
      }
      auto leftover = unwritten_keys(unwritten);
      if (!leftover.empty()) {
        TRAVIK_WARN(kSnapshotBuildTarget,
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
  // The copy lives in the coroutine frame and so stays valid across the suspensions below.
  Context ctx = context;
  WorkflowSnapshot snapshot;
  snapshot.context_state = co_await ctx.snapshot_state();
  snapshot.collected_events = co_await ctx.snapshot_collected_events();
  snapshot.metadata = co_await ctx.snapshot_metadata();
  // Must follow the metadata copy above, since the walk adds its entries to that copy and a later
  // assignment would wipe them.
  auto walked = co_await snapshot_session_refs(ctx, snapshot.metadata);
  if (!walked) co_return fail(std::move(walked.error()));
  snapshot.version = SNAPSHOT_VERSION;
  snapshot.workflow_name = workflow_name;
  snapshot.run_id = run_id;
  snapshot.timestamp = wide_now();
  co_return snapshot;
}

}  // namespace travik::workflow
