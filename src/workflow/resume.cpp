// Resuming a run from a snapshot: restore the context, rebuild serialized session references, queue the
// pending events and start a new loop under the snapshot's name and run id.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "events/deserializer_registry.h"
#include "workflow/event_loop.h"
#include "workflow/tagged_payload.h"

namespace travik::workflow {

namespace {

// Restarts a run from its snapshot. Workflow::resume builds the routing table, restores the
// context, has rebuild_refs turn serialized records back into live registry entries, queues the
// pending events and only then starts the loop. decode_bytes supplies the raw bytes each
// deserializer reads. An error at any stage returns before a loop exists.
Result<std::vector<std::uint8_t>, std::string> decode_bytes(const Json& data) {
  if (data.is_string()) {
    // A string stands for its own bytes, so "AB" gives 65 and 66; no text decoding such as base64
    // is done.
    const auto& text = data.get_ref<const std::string&>();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  if (!data.is_array()) return fail(std::string("expected a byte array or a string"));
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (const auto& element : data) {
    // The type test must come first, since get on a non-number throws. The sign test comes before
    // the unsigned read, which would wrap a negative value. So 255 passes, while 256, -1 and 1.0
    // are refused.
    if (!element.is_number_integer() ||
        (element.is_number_integer() && !element.is_number_unsigned() && element.get<std::int64_t>() < 0) ||
        element.get<std::uint64_t>() > 255) {
      return fail(fmt::format("invalid value: {}, expected u8", element.dump()));
    }
    out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return out;
}

// A bad record is noted and skipped rather than ending the walk, so one error can report every
// problem. Records that were sound are already in the registry by then.
asio::awaitable<Result<void, WorkflowError>> rebuild_refs(SessionRefRegistry& registry, const MetadataMap& metadata,
                                                          const DeserializerTable& deserializers) {
  auto member = metadata.find(std::string(kSerializedRefsKey));
  // With no deserializers given, serialized records are left alone and the resume goes on without
  // rebuilding them; a non-empty table must cover every tag found.
  if (member == metadata.end() || deserializers.empty()) co_return Result<void, WorkflowError>();
  if (!member->second.is_object()) {
    co_return fail(WorkflowError::session_refs_not_serializable(
        {"__travik_serialized_session_refs metadata is not a JSON object"}));
  }
  std::vector<std::string> problems;
  for (const auto& [k, record] : member->second.items()) {  // objects keep their members in name order
    auto key = Uuid::parse(k);
    if (!key) {
      problems.push_back(fmt::format("invalid RegistryKey '{}'", k));
      continue;
    }
    if (!record.is_object()) {
      problems.push_back(fmt::format("record for key {} is not an object", k));
      continue;
    }
    auto tag = record.find("type_tag");
    if (tag == record.end() || !tag->is_string()) {
      problems.push_back(fmt::format("record for key {} missing type_tag", k));
      continue;
    }
    auto data = record.find("data");
    if (data == record.end()) {
      problems.push_back(fmt::format("record for key {} missing data", k));
      continue;
    }
    auto bytes = decode_bytes(*data);
    if (!bytes) {
      problems.push_back(fmt::format("failed to decode data bytes for {}: {}", k, bytes.error()));
      continue;
    }
    const auto& tag_text = tag->get_ref<const std::string&>();
    // The tag must match a table entry exactly; it selects the function that turns the bytes into
    // a companion object.
    auto entry = deserializers.find(tag_text);
    if (entry == deserializers.end()) {
      problems.push_back(fmt::format("no registered deserializer for type_tag '{}' (key {})", tag_text, k));
      continue;
    }
    auto companion = entry->second(*bytes);
    if (!companion) {
      problems.push_back(
          fmt::format("deserializer for type_tag '{}' failed on key {}: {}", tag_text, k, companion.error().display()));
      continue;
    }
    // Stored under the key from the snapshot, not a fresh one, so keys held in restored state
    // still lead to the object.
    auto stored = co_await registry.insert_serializable_with_key(*key, std::move(*companion));
    if (!stored) problems.push_back(fmt::format("registry insert failed for {}: {}", k, stored.error().display()));
  }
  if (!problems.empty()) co_return fail(WorkflowError::session_refs_not_serializable(std::move(problems)));
  co_return Result<void, WorkflowError>();
}
}  // namespace

asio::awaitable<Result<WorkflowHandler, WorkflowError>> Workflow::resume(WorkflowSnapshot snapshot,
                                                                         std::vector<StepRegistration> steps,
                                                                         std::optional<Duration> timeout,
                                                                         DeserializerTable deserializers) {
  auto routes = std::make_shared<RoutingTable>();
  for (const auto& step : steps) {
    // A step is copied into the list of each type it accepts, and each list keeps the order of the
    // steps argument.
    for (auto type : step.accepts) (*routes)[std::string(type)].emplace_back(step);
  }
  RunChannels channels;
  // The context is built on the same channels that start_run receives below, so what is queued or
  // published through it belongs to the new run.
  Context context = Context::create(channels.inbox, channels.stream);
  co_await context.restore_state(std::move(snapshot.context_state));
  co_await context.restore_collected_events(std::move(snapshot.collected_events));
  co_await context.restore_metadata(std::move(snapshot.metadata));
  auto registry = co_await context.session_refs();
  // Metadata has to be restored before this copy is taken, because the serialized references are
  // read out of it.
  const auto metadata = co_await context.snapshot_metadata();
  auto rebuilt = co_await rebuild_refs(*registry, metadata, deserializers);
  if (!rebuilt) co_return fail(std::move(rebuilt.error()));

  for (auto& pending : snapshot.pending_events) {
    // When no typed event comes back, the event is kept as a dynamic one with the same name and
    // data. Both are therefore passed here without being moved.
    BoxedEvent event = events::try_deserialize(pending.event_type, pending.data.get());
    if (!event) event = std::make_unique<events::DynamicEvent>(pending.event_type, pending.data);
    // Pushed in snapshot order before the loop starts, each with the step that sent it.
    if (!channels.inbox->push_event(std::move(event), pending.source_step)) {
      co_return fail(WorkflowError::channel_closed());
    }
  }
  // The snapshot's name and run id carry over, so the resumed run keeps its identity; the timeout
  // is the caller's, not one from the snapshot.
  LoopSettings settings{snapshot.workflow_name,
                        snapshot.run_id,
                        timeout,
                        std::make_shared<const Routes>(std::move(*routes)),
                        nullptr,
                        false};
  co_return start_run(std::move(channels), std::move(settings), std::move(context), std::move(registry));
}

}  // namespace travik::workflow
