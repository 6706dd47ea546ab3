// Langfuse span records: ids and links at opening, values as JSON, and the ingestion events at close.
#include "telemetry/exporters/langfuse_span_data.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/uuid.h"

namespace travik::telemetry::langfuse {
namespace {

// Turns what is known about a span into one ingestion event, in two stages. When a span opens, its
// fields are recorded first and link_new_span then derives its ids, because a run takes its id
// from the recorded "run_id". When it closes, build_event picks the trace, span or generation form
// by the span's name. The stages are joined by the "_langfuse_id" field, which children read as
// their parent link and the builders write as the body's id.
bool is_run(std::string_view name) { return name == "workflow.run" || name == "pipeline.run"; }

// A field that holds something other than text counts as absent: a "run_id" recorded as the number
// 7 gives nullopt, and callers move on to their fallback.
std::optional<std::string> string_field(const SpanData& data, const std::string& key) {
  auto it = data.fields.find(key);
  if (it == data.fields.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::string time_text(SystemTime t) { return format_rfc3339(t, FractionStyle::kMillis); }

// Every field but those starting with "_" and those in `excluded`.
Json metadata(const SpanData& data, std::initializer_list<std::string_view> excluded = {}) {
  Json out = Json::object();
  for (const auto& [key, value] : data.fields) {
    // Keeps internal entries such as "_langfuse_id" out of the exported metadata.
    if (key.starts_with('_')) continue;
    bool skip = false;
    for (auto e : excluded) skip = skip || key == e;
    if (!skip) out[key] = value;
  }
  return out;
}

Json event(std::string_view type, const SpanData& data, Json body) {
  Json out = Json::object();
  // This id names the event itself and is new on each call; the id of the trace or observation is
  // the one inside the body.
  out["id"] = Uuid::new_v4().to_string();
  out["type"] = type;
  out["timestamp"] = time_text(data.start);
  out["body"] = std::move(body);
  return out;
}

std::string id_or_unknown(const SpanData& data) { return string_field(data, "_langfuse_id").value_or("unknown"); }

// `primary` when the span has it (its text, or the span's name when it is not text); else `fallback`'s text,
// else the span's name.
std::string display_name(const SpanData& data, const std::string& primary, const std::string& fallback) {
  if (data.fields.contains(primary)) return string_field(data, primary).value_or(data.name);
  return string_field(data, fallback).value_or(data.name);
}

}  // namespace

// The members are assigned in the body, not in an initializer list, so that they are read only
// after the source is locked. The copy gets a mutex of its own, and the builders can then read it
// without locking.
SpanData::SpanData(const SpanData& other) {
  std::lock_guard lock(other.mutex);
  name = other.name;
  trace_id = other.trace_id;
  parent_observation_id = other.parent_observation_id;
  fields = other.fields;
  start = other.start;
}

Json field_value(const diag::Field& field) {
  switch (field.kind) {
    case diag::FieldKind::text:
    case diag::FieldKind::display: return field.value;
    case diag::FieldKind::boolean: return field.value == "true";
    case diag::FieldKind::signed_int: {
      long long v = 0;
      // The parse result is not checked: text that is no number, or one out of range, leaves v at
      // 0.
      std::from_chars(field.value.data(), field.value.data() + field.value.size(), v);
      return v;
    }
    case diag::FieldKind::unsigned_int: {
      unsigned long long v = 0;
      std::from_chars(field.value.data(), field.value.data() + field.value.size(), v);
      return v;
    }
    case diag::FieldKind::floating: {
      const double v = std::strtod(field.value.c_str(), nullptr);
      if (!std::isfinite(v)) return nullptr;
      return v;
    }
  }
  return field.value;
}

// A later value replaces an earlier one of the same name. No lock is taken here, so once other
// threads can see the record the caller must hold its mutex, as on_record does.
void record_fields(SpanData& data, std::span<const diag::Field> fields) {
  for (const auto& f : fields) data.fields[f.name] = field_value(f);
}

void link_new_span(SpanData& data, const SpanData* parent) {
  if (parent != nullptr) {
    std::lock_guard lock(parent->mutex);
    // Under a run with run_id "r1", a step gets trace "r1" and parent "r1". If that step's own id
    // is "u2", a model call under it inherits trace "r1" and gets parent "u2".
    if (is_run(parent->name)) {
      auto trace = string_field(*parent, "run_id");
      if (!trace) trace = string_field(*parent, "_langfuse_id");
      data.trace_id = trace;
      data.parent_observation_id = trace;
    } else {
      data.trace_id = parent->trace_id;
      data.parent_observation_id = string_field(*parent, "_langfuse_id");
    }
  }
  // A run reuses its run_id so that its trace has the id its children point to; other spans, and
  // runs without a textual run_id, get a random UUID.
  std::optional<std::string> own;
  if (is_run(data.name)) own = string_field(data, "run_id");
  if (!own) own = Uuid::new_v4().to_string();
  data.fields["_langfuse_id"] = *own;
  if (is_run(data.name) && !data.trace_id) data.trace_id = *own;
}

Json build_trace_create(const SpanData& data) {
  Json body = Json::object();
  body["id"] = id_or_unknown(data);
  body["name"] = display_name(data, "workflow_name", "pipeline_name");
  body["timestamp"] = time_text(data.start);
  body["metadata"] = metadata(data);
  return event("trace-create", data, std::move(body));
}

Json build_span_create(const SpanData& data, SystemTime closed) {
  Json body = Json::object();
  body["id"] = id_or_unknown(data);
  body["traceId"] = data.trace_id.value_or("unknown");
  body["name"] = display_name(data, "step_name", "stage_name");
  body["startTime"] = time_text(data.start);
  body["endTime"] = time_text(closed);
  bool error = false;
  // The length test comes first so that the loop stays inside both strings. "ERROR" and "Error"
  // match; "OK" is left at DEFAULT.
  if (auto status = string_field(data, "otel.status_code"); status && status->size() == 5) {
    error = true;
    for (std::size_t i = 0; i < 5; ++i)
      error = error && std::tolower(static_cast<unsigned char>((*status)[i])) == "error"[i];
  }
  body["level"] = error ? "ERROR" : "DEFAULT";
  body["metadata"] = metadata(data);
  if (data.parent_observation_id) body["parentObservationId"] = *data.parent_observation_id;
  return event("span-create", data, std::move(body));
}

Json build_generation_create(const SpanData& data, SystemTime closed) {
  Json body = Json::object();
  const std::string model = string_field(data, "model").value_or("unknown");
  body["id"] = id_or_unknown(data);
  body["traceId"] = data.trace_id.value_or("unknown");
  if (auto provider = string_field(data, "provider")) body["name"] = *provider + "/" + model;
  else body["name"] = model;
  body["startTime"] = time_text(data.start);
  body["endTime"] = time_text(closed);
  body["model"] = model;
  // These five fields already appear in the body as usage, model and name, so they are not
  // repeated in the metadata.
  body["metadata"] = metadata(data, {"prompt_tokens", "completion_tokens", "total_tokens", "model", "provider"});
  Json usage = Json::object();
  static constexpr std::pair<const char*, const char*> kUsage[] = {
      {"prompt_tokens", "input"}, {"completion_tokens", "output"}, {"total_tokens", "total"}};
  for (const auto& [field, member] : kUsage) {
    if (auto it = data.fields.find(field); it != data.fields.end()) usage[member] = it->second;
  }
  // Token counts that were never recorded are left out rather than sent as 0, and with none at all
  // the usage member is dropped.
  if (!usage.empty()) body["usage"] = std::move(usage);
  if (data.parent_observation_id) body["parentObservationId"] = *data.parent_observation_id;
  return event("generation-create", data, std::move(body));
}

namespace {
bool is_step(std::string_view n) {
  return n == "workflow.step" || n == "pipeline.stage" || n == "pipeline.stage.sequential" ||
         n == "pipeline.stage.parallel";
}
bool is_generation(std::string_view n) { return n == "llm.complete" || n == "llm.stream"; }
}  // namespace

// Lets on_close skip the copy for spans that are not exported. It must accept the same names as
// build_event: a kind added only there would never reach it.
bool has_event(std::string_view span_name) {
  return is_run(span_name) || is_step(span_name) || is_generation(span_name);
}

Json build_event(const SpanData& data, SystemTime closed) {
  const auto& n = data.name;
  if (is_run(n)) return build_trace_create(data);
  if (is_step(n)) return build_span_create(data, closed);
  if (is_generation(n)) return build_generation_create(data, closed);
  return nullptr;
}

}  // namespace travik::telemetry::langfuse
