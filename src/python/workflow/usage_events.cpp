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
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "workflow/usage_stream_event.h"

namespace travik::python::workflow {
namespace {

using events::Modality;
using events::ProgressKind;

constexpr const char* kModalityDoc =
    "The kind of provider call that produced a [`UsageEvent`].\n\n"
    "The static constructors give the fixed variants (``Modality.llm()``, ``Modality.embedding()``, ...),\n"
    "``Modality.custom(\"name\")`` a user-defined one; the ``kind`` and ``custom_label`` attributes inspect it.";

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

constexpr std::array<const char*, 4> kProgressKindNames = {"Pipeline", "Workflow", "SubWorkflow", "Stage"};
using ProgressKindClass = bridge::EnumClass<&PyProgressKind::value>;

Uuid run_id_arg(nb::handle run_id) {
  if (run_id.is_none()) return Uuid::new_v4();
  std::string text = bridge::arg_str(run_id, "run_id");
  auto parsed = Uuid::parse(text);
  if (!parsed) {
    nb::str message = bridge::py_str("invalid run_id: " + parsed.error());
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
  }
  return *parsed;
}

std::string modality_repr(const Modality& modality) {
  if (modality.kind() == Modality::Kind::Custom) return fmt::format("Modality.Custom({})", *modality.custom_label());
  return fmt::format("Modality.{}", modality.name());
}

nb::object opt_float(const std::optional<double>& value) { return value ? nb::object(nb::float_(*value)) : nb::none(); }

void register_modality(nb::module_& m) {
  nb::class_<PyModality> cls(m, "Modality", nb::is_final(), kModalityDoc);
  cls.def(nb::init<>());
  struct Fixed {
    const char* name;
    Modality::Kind kind;
    const char* doc;
  };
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
    Modality::Kind kind = f.kind;
    cls.def_static(
        f.name, [kind] { return PyModality{Modality(kind)}; }, nb::sig(fmt::format("def {}()", f.name).c_str()), f.doc);
  }
  cls.def_static(
      "custom", [](nb::handle label) { return PyModality{Modality::custom(bridge::arg_str(label, "label"))}; },
      nb::arg("label").none(), nb::sig("def custom(label)"), "User-defined modality with a free-form label.");
  auto of = [](nb::handle self) -> const Modality& { return bridge::self_instance<PyModality>(self).record; };
  bridge::def_getter(
      cls, "kind", [of](nb::handle self) { return bridge::py_str(of(self).name()); },
      "Variant tag — one of `Llm`, `Embedding`, `ImageGen`, `AudioTts`,\n"
      "`AudioStt`, `Video`, `ThreeD`, `BackgroundRemoval` or `Custom`.");
  bridge::def_getter(
      cls, "custom_label", [of](nb::handle self) { return bridge::py_optional_str(of(self).custom_label()); },
      "The custom label when `kind` is \"Custom\", `None` otherwise.");
  cls.def(
      "is_custom", [of](nb::handle self) { return of(self).kind() == Modality::Kind::Custom; },
      nb::sig("def is_custom(self)"), "Whether this is a user-defined `Custom(name)` variant.");
  auto compare = [of](bool want_equal) {
    return [of, want_equal](nb::handle self, nb::handle other) -> nb::object {
      if (!nb::isinstance<PyModality>(other)) return nb::borrow(Py_NotImplemented);
      return nb::bool_((of(self) == nb::inst_ptr<PyModality>(other)->record) == want_equal);
    };
  };
  cls.def("__eq__", compare(true), nb::arg("other").none());
  cls.def("__ne__", compare(false), nb::arg("other").none());
  cls.attr("__hash__") = nb::none();
  cls.def("__repr__", [of](nb::handle self) { return modality_repr(of(self)); });
  bridge::finish_class(cls);
}

void register_usage_event(nb::module_& m) {
  nb::class_<PyUsageEvent> cls(m, "UsageEvent", nb::is_final(), kUsageEventDoc);
  cls.def(
      "__init__",
      [](PyUsageEvent* self, nb::handle provider, nb::handle model, nb::handle modality, nb::handle prompt_tokens,
         nb::handle completion_tokens, nb::handle total_tokens, nb::handle reasoning_tokens,
         nb::handle cached_input_tokens, nb::handle audio_input_tokens, nb::handle audio_output_tokens,
         nb::handle image_count, nb::handle audio_seconds, nb::handle video_seconds, nb::handle cost_usd,
         nb::handle latency_ms, nb::handle run_id) {
        events::UsageEvent e;
        e.provider = bridge::arg_str(provider, "provider");
        e.model = bridge::arg_str(model, "model");
        if (!modality.is_none()) e.modality = bridge::arg_instance<PyModality>(modality, "modality").record;
        e.tokens.prompt_tokens = bridge::arg_u32(prompt_tokens, "prompt_tokens");
        e.tokens.completion_tokens = bridge::arg_u32(completion_tokens, "completion_tokens");
        e.tokens.total_tokens = bridge::arg_u32(total_tokens, "total_tokens");
        e.tokens.reasoning_tokens = bridge::arg_u32(reasoning_tokens, "reasoning_tokens");
        e.tokens.cached_input_tokens = bridge::arg_u32(cached_input_tokens, "cached_input_tokens");
        e.tokens.audio_input_tokens = bridge::arg_u32(audio_input_tokens, "audio_input_tokens");
        e.tokens.audio_output_tokens = bridge::arg_u32(audio_output_tokens, "audio_output_tokens");
        e.image_count = bridge::arg_u32(image_count, "image_count");
        e.audio_seconds = bridge::arg_f64(audio_seconds, "audio_seconds");
        e.video_seconds = bridge::arg_f64(video_seconds, "video_seconds");
        e.cost_usd = bridge::arg_opt_f64(cost_usd, "cost_usd");
        e.latency_ms = bridge::arg_u64(latency_ms, "latency_ms");
        e.run_id = run_id_arg(run_id);
        new (self) PyUsageEvent{std::move(e)};
      },
      nb::kw_only(), nb::arg("provider").none(), nb::arg("model").none(), nb::arg("modality").none() = nb::none(),
      nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0, nb::arg("total_tokens").none() = 0,
      nb::arg("reasoning_tokens").none() = 0, nb::arg("cached_input_tokens").none() = 0,
      nb::arg("audio_input_tokens").none() = 0, nb::arg("audio_output_tokens").none() = 0,
      nb::arg("image_count").none() = 0, nb::arg("audio_seconds").none() = 0.0, nb::arg("video_seconds").none() = 0.0,
      nb::arg("cost_usd").none() = nb::none(), nb::arg("latency_ms").none() = 0, nb::arg("run_id").none() = nb::none());
  auto of = [](nb::handle self) -> const events::UsageEvent& {
    return bridge::self_instance<PyUsageEvent>(self).record;
  };
  bridge::def_getter(cls, "provider", [of](nb::handle self) { return bridge::py_str(of(self).provider); }, nullptr);
  bridge::def_getter(cls, "model", [of](nb::handle self) { return bridge::py_str(of(self).model); }, nullptr);
  bridge::def_getter(
      cls, "modality", [of](nb::handle self) { return nb::cast(PyModality{of(self).modality}); }, nullptr);
  bridge::def_getter(cls, "prompt_tokens", [of](nb::handle self) { return of(self).tokens.prompt_tokens; }, nullptr);
  bridge::def_getter(
      cls, "completion_tokens", [of](nb::handle self) { return of(self).tokens.completion_tokens; }, nullptr);
  bridge::def_getter(cls, "total_tokens", [of](nb::handle self) { return of(self).tokens.total_tokens; }, nullptr);
  bridge::def_getter(
      cls, "reasoning_tokens", [of](nb::handle self) { return of(self).tokens.reasoning_tokens; }, nullptr);
  bridge::def_getter(
      cls, "cached_input_tokens", [of](nb::handle self) { return of(self).tokens.cached_input_tokens; }, nullptr);
  bridge::def_getter(
      cls, "audio_input_tokens", [of](nb::handle self) { return of(self).tokens.audio_input_tokens; }, nullptr);
  bridge::def_getter(
      cls, "audio_output_tokens", [of](nb::handle self) { return of(self).tokens.audio_output_tokens; }, nullptr);
  bridge::def_getter(cls, "image_count", [of](nb::handle self) { return of(self).image_count; }, nullptr);
  bridge::def_getter(cls, "audio_seconds", [of](nb::handle self) { return of(self).audio_seconds; }, nullptr);
  bridge::def_getter(cls, "video_seconds", [of](nb::handle self) { return of(self).video_seconds; }, nullptr);
  bridge::def_getter(cls, "cost_usd", [of](nb::handle self) { return opt_float(of(self).cost_usd); }, nullptr);
  bridge::def_getter(cls, "latency_ms", [of](nb::handle self) { return of(self).latency_ms; }, nullptr);
  bridge::def_getter(
      cls, "run_id", [of](nb::handle self) { return bridge::py_str(of(self).run_id.to_string()); },
      "The run identifier as an RFC-4122 UUID string.");
  cls.def("__repr__", [of](nb::handle self) {
    const auto& e = of(self);
    return fmt::format("UsageEvent(provider={}, model={}, modality={}, total_tokens={}, cost_usd={})", e.provider,
                       e.model, e.modality.debug_string(), e.tokens.total_tokens,
                       debug_optional(e.cost_usd, [](double c) { return debug_float_text(c); }));
  });
  bridge::finish_class(cls);
}

void register_progress_kind(nb::module_& m) {
  ProgressKindClass cls(m, "ProgressKind", kProgressKindDoc, kProgressKindNames);
  cls.def_standard(bridge::EnumEquality::kIndex).refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

void register_progress_event(nb::module_& m) {
  nb::class_<PyProgressEvent> cls(m, "ProgressEvent", nb::is_final(), kProgressEventDoc);
  cls.def(
      "__init__",
      [](PyProgressEvent* self, nb::handle kind, nb::handle current, nb::handle total, nb::handle percent,
         nb::handle label, nb::handle run_id) {
        events::ProgressEvent e;
        e.kind = bridge::arg_instance<PyProgressKind>(kind, "kind").value;
        e.current = bridge::arg_u32(current, "current");
        e.total = bridge::arg_opt_u32(total, "total");
        if (auto p = bridge::arg_opt_f64(percent, "percent")) e.percent = static_cast<float>(*p);
        e.label = bridge::arg_str(label, "label");
        e.run_id = run_id_arg(run_id);
        new (self) PyProgressEvent{std::move(e)};
      },
      nb::kw_only(), nb::arg("kind").none(), nb::arg("current").none(), nb::arg("total").none() = nb::none(),
      nb::arg("percent").none() = nb::none(), nb::arg("label").none(), nb::arg("run_id").none() = nb::none());
  auto of = [](nb::handle self) -> const events::ProgressEvent& {
    return bridge::self_instance<PyProgressEvent>(self).record;
  };
  bridge::def_getter(cls, "kind", [of](nb::handle self) { return progress_kind_object(of(self).kind); }, nullptr);
  bridge::def_getter(cls, "current", [of](nb::handle self) { return of(self).current; }, nullptr);
  bridge::def_getter(
      cls, "total",
      [of](nb::handle self) -> nb::object {
        const auto& t = of(self).total;
        return t ? nb::object(nb::int_(*t)) : nb::none();
      },
      nullptr);
  bridge::def_getter(
      cls, "percent",
      [of](nb::handle self) -> nb::object {
        const auto& p = of(self).percent;
        return p ? nb::object(nb::float_(static_cast<double>(*p))) : nb::none();
      },
      nullptr);
  bridge::def_getter(cls, "label", [of](nb::handle self) { return bridge::py_str(of(self).label); }, nullptr);
  bridge::def_getter(
      cls, "run_id", [of](nb::handle self) { return bridge::py_str(of(self).run_id.to_string()); }, nullptr);
  cls.def("__repr__", [of](nb::handle self) {
    const auto& e = of(self);
    return fmt::format("ProgressEvent(kind={}, current={}, total={}, label={})", events::progress_kind_name(e.kind),
                       e.current, debug_optional(e.total, [](std::uint32_t t) { return std::to_string(t); }), e.label);
  });
  bridge::finish_class(cls);
}

void register_progress_snapshot(nb::module_& m) {
  nb::class_<PyProgressSnapshot> cls(m, "ProgressSnapshot", nb::is_final(), kProgressSnapshotDoc);
  auto of = [](nb::handle self) -> const ProgressSnapshotRecord& {
    return bridge::self_instance<PyProgressSnapshot>(self).record;
  };
  bridge::def_getter(
      cls, "current_stage_index", [of](nb::handle self) { return of(self).current_stage_index; },
      "1-based index of the stage currently executing (or just completed).\n\n0 before the first stage starts.");
  bridge::def_getter(
      cls, "total_stages", [of](nb::handle self) { return of(self).total_stages; },
      "Total number of stages declared on the pipeline.");
  bridge::def_getter(
      cls, "percent", [of](nb::handle self) { return static_cast<double>(of(self).percent); },
      "Progress as a percentage, from 0.0 to 100.0 inclusive.");
  bridge::def_getter(
      cls, "current_stage_name", [of](nb::handle self) { return bridge::py_optional_str(of(self).current_stage_name); },
      "Name of the current stage when available; `None` from the simple\n"
      "atomic-index implementation, which gives `None` today.");
  cls.def("__repr__", [of](nb::handle self) {
    const auto& s = of(self);
    return fmt::format("ProgressSnapshot(current_stage_index={}, total_stages={}, percent={:.2f})",
                       s.current_stage_index, s.total_stages, static_cast<double>(s.percent));
  });
  bridge::finish_class(cls);
}

}  // namespace

std::optional<events::UsageEvent> usage_event_from_py(nb::handle object) {
  if (!nb::isinstance<PyUsageEvent>(object)) return std::nullopt;
  return nb::inst_ptr<PyUsageEvent>(object)->record;
}

events::BoxedEvent usage_stream_event_from_py(nb::handle object) {
  auto usage = usage_event_from_py(object);
  if (!usage) return nullptr;
  return std::make_unique<travik::workflow::UsageStreamEvent>(std::move(*usage));
}

nb::object usage_event_object(const events::UsageEvent& record) { return nb::cast(PyUsageEvent{record}); }

nb::object progress_event_object(const events::ProgressEvent& record) { return nb::cast(PyProgressEvent{record}); }

nb::object progress_snapshot_object(const ProgressSnapshotRecord& record) {
  return nb::cast(PyProgressSnapshot{record});
}

nb::object progress_kind_object(events::ProgressKind kind) { return ProgressKindClass::member(kind); }

void register_usage_events(nb::module_& m) {
  register_modality(m);
  register_usage_event(m);
  register_progress_kind(m);
  register_progress_event(m);
  register_progress_snapshot(m);
}

}  // namespace travik::python::workflow
