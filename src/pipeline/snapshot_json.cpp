// The pipeline snapshot's JSON text: a compact and an indented writer, and the strict reader.
#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "base/json/decoder.h"
#include "base/json/text_values.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "pipeline/records.h"
#include "workflow/snapshot_json.h"

namespace travik::pipeline {

namespace {
using json::Status;

// --- Writing ---------------------------------------------------------------------------------------------

Result<std::string, PipelineError> write_snapshot(const PipelineSnapshot& s, bool pretty) {
  // Members are appended to one string in the order of kSnapshotFields, and `pretty` picks the
  // layout of both the outer text and the nested workflow snapshots. If a nested snapshot fails to
  // serialize, the partial text is dropped and the error returned.
  std::string text;
  text.reserve(128);
  // Floats in exponent form carry an explicit sign (1e+16, 1.5e-7).
  json::PrettyTextEncoder out(text, {.indent = pretty ? 2u : 0u, .signed_exponent = true});
  out.begin_object();
  out.key("pipeline_name");
  out.write_string(s.pipeline_name);
  out.key("run_id");
  out.write_string(s.run_id.to_string());
  out.key("timestamp");
  out.write_string(format_rfc3339(s.timestamp));
  out.key("current_stage_index");
  out.write_u64(s.current_stage_index);
  out.key("completed_stages");
  out.begin_array();
  for (const auto& stage : s.completed_stages) {
    out.begin_object();
    out.key("name");
    out.write_string(stage.name);
    out.key("output");
    out.write_value(stage.output.get());
    out.key("skipped");
    out.write_bool(stage.skipped);
    out.key("duration_ms");
    out.write_u64(stage.duration_ms);
    // usage and cost_usd are left out when unset. The reader marks both as not required, so a
    // missing key comes back as an empty optional.
    if (stage.usage) {
      out.key("usage");
      json::write_record(out, events::TokenUsage::json_spec(), &*stage.usage);
    }
    if (stage.cost_usd) {
      out.key("cost_usd");
      out.write_f64(*stage.cost_usd);
    }
    out.end_object();
  }
  out.end_array();
  out.key("active_snapshots");
  out.begin_array();
  for (const auto& active : s.active_snapshots) {
    out.begin_object();
    out.key("stage_name");
    out.write_string(active.stage_name);
    out.key("branch_name");
    // Unlike usage, an absent branch is written as an explicit null, so the key is present for
    // sequential stages too.
    if (active.branch_name) out.write_string(*active.branch_name);
    else out.write_null();
    out.key("workflow_snapshot");
    // The workflow snapshot's own writer: its floats keep that form's exponent.
    auto nested = pretty ? active.workflow_snapshot.to_json_pretty() : active.workflow_snapshot.to_json();
    // serialization() takes a JsonError, so the nested error's own JSON cause is passed on when it
    // has one; otherwise its display text is wrapped in a new JsonError of kind data.
    if (!nested) {
      const auto& cause = nested.error().json_error();
      return fail(PipelineError::serialization(
          cause ? *cause : json::JsonError(json::JsonError::Kind::data, nested.error().display())));
    }
    // The nested text is already JSON, so it is inserted as it stands; write_string() would turn
    // the object into a quoted string.
    out.write_laid_out(*nested);
    out.end_object();
  }
  out.end_array();
  out.key("shared_state");
  out.begin_object();
  // std::map iterates in key order, so equal states are written with their keys in the same order.
  for (const auto& [name, value] : s.shared_state) {
    out.key(name);
    out.write_value(value);
  }
  out.end_object();
  out.key("input");
  out.write_value(s.input.get());
  out.end_object();
  return text;
}

// --- Reading ---------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "pipeline_name",    "run_id",           "timestamp",    "current_stage_index",
    "completed_stages", "active_snapshots", "shared_state", "input"};
// A name's position is the index read_stage_result() switches on, so the array, the required flags
// and the cases must change together. "duration_ms" is at position 3, and case 3 fills
// r.duration_ms. The other two arrays are tied to their readers in the same way.
constexpr std::array<std::string_view, 6> kStageFields = {"name",        "output", "skipped",
                                                          "duration_ms", "usage",  "cost_usd"};
constexpr std::array<std::string_view, 3> kActiveFields = {"stage_name", "branch_name", "workflow_snapshot"};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// null clears `out`; anything else is read as a string into a newly emplaced one. After a failed
// read `out` may hold an empty or partial string, so the status must be checked before it is used.
Status read_optional_string(json::Decoder& d, std::optional<std::string>& out) {
  bool is_null = false;
  if (auto st = d.next_is_null(is_null); !st) return st;
  if (is_null) {
    out.reset();
    return {};
  }
  out.emplace();
  return d.read_string("a string", *out);
}

// The number goes into a local first, so a failed read leaves `out` as it was.
Status read_optional_double(json::Decoder& d, std::optional<double>& out) {
  bool is_null = false;
  if (auto st = d.next_is_null(is_null); !st) return st;
  if (is_null) {
    out.reset();
    return {};
  }
  double value = 0;
  if (auto st = d.read_float("f64", value); !st) return st;
  out = value;
  return {};
}

// A record read field by field (json::read_fields), its field names and required flags given side by side.
template <std::size_t N, class ReadField>
Status read_record(json::Decoder& d, std::string_view record, const std::array<std::string_view, N>& fields,
                   const std::array<bool, N>& required, std::size_t array_min, ReadField read_field) {
  // read_fields() passes an index and a decoder, while the callbacks here have already captured
  // the decoder and want just the index.
  auto read_one = [&](std::size_t index, json::Decoder&) { return read_field(index); };
  return json::read_fields(d, record, fields, required, array_min, read_one);
}

// Appends without clearing, so `out` should start empty. T must be default constructible, and
// read_item returns a Status.
template <class T, class ReadItem>
Status read_list(json::Decoder& d, std::vector<T>& out, ReadItem read_item) {
  if (auto st = d.begin_seq("a sequence"); !st) return st;
  // The loop sits in a lambda so that its early returns still lead to end_seq(), which receives
  // the loop's status and gives the final one.
  Status inside = [&]() -> Status {
    for (;;) {
      bool has = false;
      if (auto st = d.next_element(has); !st) return st;
      if (!has) return {};
      // A new item for each element, so an optional field missing from one element keeps its
      // default instead of the previous element's value.
      T item;
      // The item is appended only after it was read in full: if the second of three elements
      // fails, `out` holds just the first.
      if (auto st = read_item(d, item); !st) return st;
      out.push_back(std::move(item));
    }
  }();
  return d.end_seq(std::move(inside));
}

// name, output, skipped and duration_ms are required; usage and cost_usd may be missing and then
// stay empty. A cost_usd of null is read as empty too.
Status read_stage_result(json::Decoder& d, StageResult& r) {
  return read_record(d, "struct StageResult", kStageFields, {true, true, true, true, false, false}, 4,
                     [&](std::size_t index) -> Status {
                       switch (index) {
                         case 0: return d.read_string("a string", r.name);
                         case 1: return d.read_value(r.output.get());
                         case 2: return d.read_bool(r.skipped);
                         case 3: return d.read_unsigned(kU64Max, "u64", r.duration_ms);
                         case 4: return json::Codec<std::optional<events::TokenUsage>>::read(d, r.usage);
                         default: return read_optional_double(d, r.cost_usd);
                       }
                     });
}

// The false flag lets branch_name be missing. The optional then keeps its empty default, the same
// result as the null the writer puts there.
Status read_active(json::Decoder& d, ActiveWorkflowSnapshot& a) {
  return read_record(d, "struct ActiveWorkflowSnapshot", kActiveFields, {true, false, true}, 3,
                     [&](std::size_t index) -> Status {
                       switch (index) {
                         case 0: return d.read_string("a string", a.stage_name);
                         case 1: return read_optional_string(d, a.branch_name);
                         default: return workflow::read_workflow_snapshot(d, a.workflow_snapshot);
                       }
                     });
}

Status read_shared_state(json::Decoder& d, SharedState& out) {
  if (auto st = d.begin_map("a map"); !st) return st;
  Status inside = [&]() -> Status {
    for (;;) {
      std::string_view key;
      bool has = false;
      if (auto st = d.next_key(key, has); !st) return st;
      if (!has) return {};
      // The key arrives as a view, so it is copied before read_value() moves the decoder on and
      // can no longer be relied on to keep those characters.
      std::string owned(key);
      Json value;
      if (auto st = d.read_value(value); !st) return st;
      // A repeated key keeps its last value: {"a":1,"a":2} gives a = 2. insert() would keep the
      // first.
      out.insert_or_assign(std::move(owned), std::move(value));
    }
  }();
  return d.end_map(std::move(inside));
}

// All eight fields are required, so a text without even an empty active_snapshots list is refused.
// The cases follow kSnapshotFields, with default standing for index 7, "input".
Status read_snapshot(json::Decoder& d, PipelineSnapshot& s) {
  std::array<bool, 8> required{};
  required.fill(true);
  return read_record(d, "struct PipelineSnapshot", kSnapshotFields, required, 8, [&](std::size_t index) -> Status {
    switch (index) {
      case 0: return d.read_string("a string", s.pipeline_name);
      case 1: return json::read_uuid_text(d, s.run_id);
      case 2: return json::read_rfc3339_text(d, s.timestamp);
      case 3: return d.read_unsigned(kU64Max, "u64", s.current_stage_index);
      case 4: return read_list(d, s.completed_stages, read_stage_result);
      case 5: return read_list(d, s.active_snapshots, read_active);
      case 6: return read_shared_state(d, s.shared_state);
      default: return d.read_value(s.input.get());
    }
  });
}
}  // namespace

Result<std::string, PipelineError> PipelineSnapshot::to_json() const { return write_snapshot(*this, false); }

Result<std::string, PipelineError> PipelineSnapshot::to_json_pretty() const { return write_snapshot(*this, true); }

// Decodes into a local snapshot and returns it only when both the record and finish() succeed, so
// a caller gets either a complete snapshot or a serialization error, never a half-filled one.
Result<PipelineSnapshot, PipelineError> PipelineSnapshot::from_json(std::string_view text) {
  auto decoder = json::make_text_decoder(text);
  PipelineSnapshot snapshot;
  if (auto st = read_snapshot(*decoder, snapshot); !st)
    return fail(PipelineError::serialization(std::move(st.error())));
  // finish() comes after the record because it closes the decoding of the whole text, and its
  // failure rejects a snapshot that was itself read without error.
  if (auto st = decoder->finish(); !st) return fail(PipelineError::serialization(std::move(st.error())));
  return snapshot;
}

}  // namespace travik::pipeline
