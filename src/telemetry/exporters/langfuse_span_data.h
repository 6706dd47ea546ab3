#pragma once
// What the Langfuse layer keeps per open span, and the pure building of ingestion events from it.
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/diag/diagnostics.h"
#include "base/json/fwd.h"
#include "base/time_text.h"

#include <nlohmann/json.hpp>

namespace travik::telemetry::langfuse {

struct SpanData {
  std::string name;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_observation_id;
  std::map<std::string, Json> fields;  // includes "_langfuse_id"
  SystemTime start{};
  mutable std::mutex mutex;  // children read the record while its own thread records into it

  SpanData() = default;
  SpanData(const SpanData& other);
};

// A recorded value as JSON: text → string, booleans, integers, floats (non-finite → null), anything
// displayed → its text.
Json field_value(const diag::Field& field);
void record_fields(SpanData& data, std::span<const diag::Field> fields);

// Fills ids and links from the span's own fields and its parent's record (null when none).
void link_new_span(SpanData& data, const SpanData* parent);

// The ingestion event for a closed span, or null for names that are not exported.
Json build_event(const SpanData& data, SystemTime closed);
// Whether spans of this name become an event at close (runs, steps and stages, model calls).
bool has_event(std::string_view span_name);

// The pieces of build_event, each the full event object.
Json build_trace_create(const SpanData& data);
Json build_span_create(const SpanData& data, SystemTime closed);
Json build_generation_create(const SpanData& data, SystemTime closed);

}  // namespace travik::telemetry::langfuse
