// Python classes Modality, UsageEvent, ProgressKind, ProgressEvent and ProgressSnapshot: read-only records of
// what provider calls consumed and how far runs have come.
#include "python/workflow/usage_events.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "base/uuid.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "workflow/usage_stream_event.h"

namespace travik::python::workflow {
namespace {

using events::Modality;
using events::ProgressKind;

// Registers the Python classes for usage and progress records and converts between them and the
// engine's event types. Each class wraps a C++ record: keyword arguments pass through converters
// such as modality_arg and run_id_arg into the record, and getters read it back. Going the other
// way, the *_object functions wrap engine records for Python, while usage_event_from_py copies a
// record out of a Python object and usage_stream_event_from_py boxes that copy for an event
// stream. register_usage_events has to run before any of these conversions, since they rely on the
// registered types.
constexpr const char* kModalityDoc =
    "The kind of provider call that produced a [`UsageEvent`].\n\n"
    "The static constructors give the fixed variants (``Modality.llm()``, ``Modality.embedding()``, ...),\n"
    "``Modality.custom(\"name\")`` a user-defined one; the ``kind`` and ``custom_label`` attributes inspect it.";

// The part before the "--" line follows CPython's convention for a signature kept in a docstring,
// which introspection tools read. It is separate text from the nb::arg list in
// register_usage_event, so names and defaults have to be changed in both places.
constexpr const char* kUsageEventDoc =
    "UsageEvent(*, provider, model, modality=None, prompt_tokens=0, completion_tokens=0, total_tokens=0, "
    "reasoning_tokens=0, cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0, image_count=0, "
    "audio_seconds=0.0, video_seconds=0.0, cost_usd=None, latency_ms=0, run_id=None)\n--\n\n"
    "Emitted by every provider call to surface tokens, modality-specific\n"
    "quantities and cost, taken from the provider's actual API response. Pipelines and ``WorkflowHandler``\n"
    "aggregate such events into the ``usage_total`` and ``cost_total_usd`` rollups.";

constexpr const char* kProgressKindDoc = "The kind of progress this event describes.";

constexpr const char* kProgressEventDoc =
    "ProgressEvent(*, kind, current, total=None, percent=None, label, run_id=None)\n--\n\n"
    "Emitted by Pipeline and Workflow runners to surface progress to callers.";

constexpr const char* kProgressSnapshotDoc =
    "A best-effort, latch-style snapshot of pipeline progress.\n\n"
    "``PipelineHandler.progress`` returns it without taking any locks, so values may briefly be one stage\n"
    "stale.";

// Handed to ProgressKindClass as the Python member names, one for each enum value, so the order
// must follow the enum's.
constexpr std::array<const char*, 4> kProgressKindNames = {"Pipeline", "Workflow", "SubWorkflow", "Stage"};
using ProgressKindClass = bridge::EnumClass<&PyProgressKind::value>;

// None draws a new id.
Uuid run_id_arg(nb::handle run_id, const char* name) {
  // Two events built without a run_id therefore get different ids; events of one run are tied
  // together only when the caller passes the same id to each.
  if (run_id.is_none()) return Uuid::new_v4();
  std::string text = bridge::arg_str(run_id, name);
  auto parsed = Uuid::parse(text);
  // Text that does not parse raises ValueError with the parser's reason, so a mistyped id is not
  // replaced by a new one.
  if (!parsed) bridge::raise_value_error("invalid run_id: " + parsed.error());
  return *parsed;
}

std::string modality_repr(const Modality& modality) {
  // The label is dereferenced without a test, which relies on every Custom modality having one. It
  // is printed without quotes: Modality.custom("ocr") shows as Modality.Custom(ocr), while a fixed
  // variant shows just its name.
  if (modality.kind() == Modality::Kind::Custom) return fmt::format("Modality.Custom({})", *modality.custom_label());
  return fmt::format("Modality.{}", modality.name());
}

// None leaves the record's default (an LLM call).
Modality modality_arg(nb::handle modality, const char* name) {
  if (modality.is_none()) return Modality{};
  return bridge::arg_instance<PyModality>(modality, name).record;
}

// Unlike modality_arg, this has no default for None: an event must state its kind.
ProgressKind progress_kind_arg(nb::handle kind, const char* name) {
  return bridge::arg_instance<PyProgressKind>(kind, name).value;
}

void register_modality(nb::module_& m) {
  bridge::RecordClass<PyModality> cls(m, "Modality", kModalityDoc);
  cls.def(nb::init<>());
  struct Fixed {
    const char* name;
    Modality::Kind kind;
    const char* doc;
  };
  // Each row becomes one static constructor, pairing the Python name with the engine kind it
  // builds. A further fixed variant needs a row here and a mention in the kind getter's text.
  constexpr std::array<Fixed, 8> fixed = {{
      {"llm", Modality::Kind::Llm, "LLM completion / chat / structured-output call."},
      {"embedding", Modality::Kind::Embedding, "Embedding call."},
      {"image_gen", Modality::Kind::ImageGen, "Image-generation call."},
      {"audio_tts", Modality::Kind::AudioTts, "Text-to-speech call."},
      {"audio_stt", Modality::Kind::AudioStt, "Speech-to-text call."},
      {"video", Modality::Kind::Video, "Video-generation call."},
      {"three_d", Modality::Kind::ThreeD, "3D-asset generation call."},
      {"background_removal", Modality::Kind::BackgroundRemoval, "Background-removal call."},
  }};
  for (const Fixed& f : fixed) {
    // Copied so that the lambda holds the value itself: it is called long after this loop and its
    // table are gone.
    Modality::Kind kind = f.kind;
    cls.def_static(
        f.name, [kind] { return PyModality{Modality(kind)}; }, nb::sig(fmt::format("def {}()", f.name).c_str()), f.doc);
  }
  cls.def_static(
      "custom", [](nb::handle label) { return PyModality{Modality::custom(bridge::arg_str(label, "label"))}; },
      nb::arg("label").none(), nb::sig("def custom(label)"), "User-defined modality with a free-form label.");
  cls.getter(
         "kind", [](const Modality& modality) { return bridge::py_str(modality.name()); },
         "Variant tag — one of `Llm`, `Embedding`, `ImageGen`, `AudioTts`,\n"
         "`AudioStt`, `Video`, `ThreeD`, `BackgroundRemoval` or `Custom`.")
      .getter(
          "custom_label", [](const Modality& modality) { return bridge::py_optional_str(modality.custom_label()); },
          "The custom label when `kind` is \"Custom\", `None` otherwise.");
  using Cls = bridge::RecordClass<PyModality>;
  cls.def(
      "is_custom", [](nb::handle self) { return Cls::of(self).kind() == Modality::Kind::Custom; },
      nb::sig("def is_custom(self)"), "Whether this is a user-defined `Custom(name)` variant.");
  cls.equality();
  // Modalities compare by value but cannot be hashed: hash(Modality.llm()) raises TypeError, so
  // they cannot be dict keys or set members.
  cls.attr("__hash__") = nb::none();
  cls.repr(modality_repr);
}

void register_usage_event(nb::module_& m) {
  using E = events::UsageEvent;
  using T = events::TokenUsage;
  bridge::RecordClass<PyUsageEvent> cls(m, "UsageEvent", kUsageEventDoc);
  // Members and nb::arg entries are matched by position, sixteen of each after kw_only, so a new
  // field must go in at the same place in both lists. The Nested entries reach into the tokens
  // sub-record, which lets Python pass its counts as flat keywords. No count is worked out from
  // another: prompt_tokens=10 and completion_tokens=5 leave total_tokens at its default of 0. The
  // .none() marks let None through to the converters, which modality and run_id need for their
  // defaults.
  cls.init<&E::provider, &E::model, bridge::Converted<&E::modality, &modality_arg>{},
           bridge::Nested<&E::tokens, &T::prompt_tokens>{}, bridge::Nested<&E::tokens, &T::completion_tokens>{},
           bridge::Nested<&E::tokens, &T::total_tokens>{}, bridge::Nested<&E::tokens, &T::reasoning_tokens>{},
           bridge::Nested<&E::tokens, &T::cached_input_tokens>{}, bridge::Nested<&E::tokens, &T::audio_input_tokens>{},
           bridge::Nested<&E::tokens, &T::audio_output_tokens>{}, &E::image_count, &E::audio_seconds, &E::video_seconds,
           &E::cost_usd, &E::latency_ms, bridge::Converted<&E::run_id, &run_id_arg>{}>(
      nb::kw_only(), nb::arg("provider").none(), nb::arg("model").none(), nb::arg("modality").none() = nb::none(),
      nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0, nb::arg("total_tokens").none() = 0,
      nb::arg("reasoning_tokens").none() = 0, nb::arg("cached_input_tokens").none() = 0,
      nb::arg("audio_input_tokens").none() = 0, nb::arg("audio_output_tokens").none() = 0,
      nb::arg("image_count").none() = 0, nb::arg("audio_seconds").none() = 0.0, nb::arg("video_seconds").none() = 0.0,
      nb::arg("cost_usd").none() = nb::none(), nb::arg("latency_ms").none() = 0, nb::arg("run_id").none() = nb::none());
  // Shows the nested token counts as direct attributes, so Python reads event.prompt_tokens and
  // never sees the tokens sub-record.
  cls.field<&E::provider>("provider")
      .field<&E::model>("model")
      .field<&E::modality>("modality")
      .field<bridge::Nested<&E::tokens, &T::prompt_tokens>{}>("prompt_tokens")
      .field<bridge::Nested<&E::tokens, &T::completion_tokens>{}>("completion_tokens")
      .field<bridge::Nested<&E::tokens, &T::total_tokens>{}>("total_tokens")
      .field<bridge::Nested<&E::tokens, &T::reasoning_tokens>{}>("reasoning_tokens")
      .field<bridge::Nested<&E::tokens, &T::cached_input_tokens>{}>("cached_input_tokens")
      .field<bridge::Nested<&E::tokens, &T::audio_input_tokens>{}>("audio_input_tokens")
      .field<bridge::Nested<&E::tokens, &T::audio_output_tokens>{}>("audio_output_tokens")
      .field<&E::image_count>("image_count")
      .field<&E::audio_seconds>("audio_seconds")
      .field<&E::video_seconds>("video_seconds")
      .field<&E::cost_usd>("cost_usd")
      .field<&E::latency_ms>("latency_ms")
      .field<&E::run_id>("run_id", "The run identifier as an RFC-4122 UUID string.");
  // A short form: of the token counts only the total appears, and media quantities, latency and
  // run id are left out.
  cls.repr([](const E& e) {
    return fmt::format("UsageEvent(provider={}, model={}, modality={}, total_tokens={}, cost_usd={})", e.provider,
                       e.model, e.modality.debug_string(), e.tokens.total_tokens,
                       debug_optional(e.cost_usd, [](double c) { return debug_float_text(c); }));
  });
}

void register_progress_kind(nb::module_& m) {
  ProgressKindClass cls(m, "ProgressKind", kProgressKindDoc, kProgressKindNames);
  // Python code cannot construct a ProgressKind; the members added below are the ones it works
  // with.
  cls.def_standard(bridge::EnumEquality::kIndex).refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

void register_progress_event(nb::module_& m) {
  using E = events::ProgressEvent;
  bridge::RecordClass<PyProgressEvent> cls(m, "ProgressEvent", kProgressEventDoc);
  // kind, current and label have no default and must be given. percent is stored as passed and not
  // derived: current=3 with total=12 leaves it None unless the caller also gives 25.0.
  cls.init<bridge::Converted<&E::kind, &progress_kind_arg>{}, &E::current, &E::total, &E::percent, &E::label,
           bridge::Converted<&E::run_id, &run_id_arg>{}>(
      nb::kw_only(), nb::arg("kind").none(), nb::arg("current").none(), nb::arg("total").none() = nb::none(),
      nb::arg("percent").none() = nb::none(), nb::arg("label").none(), nb::arg("run_id").none() = nb::none());
  // The record holds the engine's enum, so this getter maps it to the Python member, where the
  // other attributes are read straight from the record.
  cls.getter("kind", [](const E& e) { return progress_kind_object(e.kind); })
      .field<&E::current>("current")
      .field<&E::total>("total")
      .field<&E::percent>("percent")
      .field<&E::label>("label")
      .field<&E::run_id>("run_id");
  // Leaves out percent and run_id, so two events with equal text can still differ.
  cls.repr([](const E& e) {
    return fmt::format("ProgressEvent(kind={}, current={}, total={}, label={})", events::progress_kind_name(e.kind),
                       e.current, debug_optional(e.total, [](std::uint32_t t) { return std::to_string(t); }), e.label);
  });
}

void register_progress_snapshot(nb::module_& m) {
  using S = ProgressSnapshotRecord;
  // No init is declared for this class; snapshots reach Python through progress_snapshot_object.
  bridge::RecordClass<PyProgressSnapshot> cls(m, "ProgressSnapshot", kProgressSnapshotDoc);
  cls.field<&S::current_stage_index>(
         "current_stage_index",
         "1-based index of the stage currently executing (or just completed).\n\n0 before the first stage starts.")
      .field<&S::total_stages>("total_stages", "Total number of stages declared on the pipeline.")
      .field<&S::percent>("percent", "Progress as a percentage, from 0.0 to 100.0 inclusive.")
      .field<&S::current_stage_name>("current_stage_name",
                                     "Name of the current stage when available; `None` from the simple\n"
                                     "atomic-index implementation, which gives `None` today.");
  cls.repr([](const S& s) {
    // Only the printed percentage is rounded, to two decimals: 33.333 shows as 33.33 while the
    // attribute keeps its stored value.
    return fmt::format("ProgressSnapshot(current_stage_index={}, total_stages={}, percent={:.2f})",
                       s.current_stage_index, s.total_stages, static_cast<double>(s.percent));
  });
}

}  // namespace

std::optional<events::UsageEvent> usage_event_from_py(nb::handle object) {
  // The type test has to come first, because inst_ptr does not check what it is given. Another
  // type yields an empty optional without raising, which leaves the caller free to try something
  // else.
  if (!nb::isinstance<PyUsageEvent>(object)) return std::nullopt;
  return nb::inst_ptr<PyUsageEvent>(object)->record;
}

events::BoxedEvent usage_stream_event_from_py(nb::handle object) {
  auto usage = usage_event_from_py(object);
  // A null event tells the caller that the object was not a UsageEvent; no Python error is set.
  if (!usage) return nullptr;
  // The move empties the local copy made by usage_event_from_py, so the caller's Python object
  // keeps its record.
  return std::make_unique<travik::workflow::UsageStreamEvent>(std::move(*usage));
}

// Wraps the record in a temporary that nb::cast moves into a new Python object, so each call gives
// a separate one.
nb::object usage_event_object(const events::UsageEvent& record) { return nb::cast(PyUsageEvent{record}); }

nb::object progress_event_object(const events::ProgressEvent& record) { return nb::cast(PyProgressEvent{record}); }

nb::object progress_snapshot_object(const ProgressSnapshotRecord& record) {
  return nb::cast(PyProgressSnapshot{record});
}

// Looks up the registered member for the kind, where the functions above build a new object on
// each call.
nb::object progress_kind_object(events::ProgressKind kind) { return ProgressKindClass::member(kind); }

void register_usage_events(nb::module_& m) {
  register_modality(m);
  register_usage_event(m);
  register_progress_kind(m);
  register_progress_event(m);
  register_progress_snapshot(m);
}

}  // namespace travik::python::workflow
