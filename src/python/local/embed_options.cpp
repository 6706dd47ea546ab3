// The embedding option classes: plain records that check only each value's Python type.
#include "python/local/embed_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <cstring>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace core_onnx = travik::local::onnx;

// Registers the option classes of the embedding engines and turns their instances back into plain
// C++ records. Three of the classes wrap the same ONNX record in separate types, so one template
// can register them while Python still cannot pass one where another is expected; the fourth has a
// record of its own. Engine code obtains its options through this converter, which returns a copy:
// later changes to the Python object do not reach a model already built from it. None yields a
// record in its default state.
template <class Py>
auto options_arg(nb::handle value, const char* name) -> decltype(Py::record) {
  if (value.is_none()) return {};
  return bridge::arg_instance<Py>(value, name).record;
}

// The header only declares the template and its body is in this file, so callers elsewhere link
// against these instantiations. A new option class needs its own line here, or its callers fail to
// link.
template core_onnx::OnnxEmbedOptions options_arg<PyEmbedOptions>(nb::handle, const char*);
template core_onnx::OnnxEmbedOptions options_arg<PyFastEmbedOptions>(nb::handle, const char*);
template core_onnx::OnnxEmbedOptions options_arg<PyTractOptions>(nb::handle, const char*);
template CandleEmbedOptionsRecord options_arg<PyCandleEmbedOptions>(nb::handle, const char*);

namespace {

// A bool, or NumPy's boolean scalar; anything else (0 and 1 included) is refused.
std::optional<bool> arg_opt_flag(nb::handle value, const char* name) {
  // None means "not set", which stays distinct from an explicit False.
  if (value.is_none()) return std::nullopt;
  // NumPy's scalar is recognised by its type name, so this file needs neither NumPy's headers nor
  // an import of it.
  const char* type_name = Py_TYPE(value.ptr())->tp_name;
  // Comparing just the first ten characters, the length of "numpy.bool", matches both spellings of
  // the type, numpy.bool and numpy.bool_. A real Python bool skips this branch.
  if (!PyBool_Check(value.ptr()) && std::strncmp(type_name, "numpy.bool", 10) == 0) {
    const int truth = PyObject_IsTrue(value.ptr());
    // A negative result means the truth test itself raised; python_error carries that pending
    // Python exception on to the caller.
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  // Real bools are converted here, and this call also raises the error for everything that is
  // neither a bool nor NumPy's scalar.
  return bridge::arg_bool(value, name);
}

// The three classes over the ONNX engines' record; `repr` renders the record.
template <class Py, class Repr>
void register_onnx_options(nb::module_& m, const char* name, const char* doc, Repr repr) {
  using R = core_onnx::OnnxEmbedOptions;
  bridge::RecordClass<Py> cls(m, name, doc);
  // The template keyword is required because the type of cls depends on Py; without it the angle
  // bracket would parse as a less-than sign. The member pointers follow the same order as the
  // nb::arg entries.
  cls.template init<&R::model_name, &R::cache_dir, &R::max_batch_size,
                    bridge::Converted<&R::show_download_progress, &arg_opt_flag>{}>(
      nb::kw_only(), nb::arg("model_name").none() = nb::none(), nb::arg("cache_dir").none() = nb::none(),
      nb::arg("max_batch_size").none() = nb::none(), nb::arg("show_download_progress").none() = nb::none());
  // The progress flag is a custom property so that assignment goes through arg_opt_flag, just as
  // in the constructor: a NumPy boolean is accepted, 1 is refused, and None makes the flag unset
  // again.
  cls.template field_rw<&R::model_name>("model_name")
      .template field_rw<&R::cache_dir>("cache_dir")
      .template field_rw<&R::max_batch_size>("max_batch_size")
      .property(
          "show_download_progress", [](const R& r) -> nb::object { return bridge::to_py(r.show_download_progress); },
          [](R& r, nb::handle value, const char* value_name) {
            r.show_download_progress = arg_opt_flag(value, value_name);
          });
  cls.repr(repr).refuse_pickle();
}

// The first line, ended by the "--" marker, is CPython's text form of a class signature, which
// help() and inspect can show. It is plain text, so its names and defaults must be kept in step by
// hand with the nb::arg list in register_onnx_options.
const char* const kEmbedOptionsDoc =
    "EmbedOptions(*, model_name=None, cache_dir=None, max_batch_size=None, show_download_progress=None)\n--\n\n"
    "Options of the local embedding backend built by ``EmbeddingModel.local``.\n\n"
    "Example::\n\n"
    "    model = EmbeddingModel.local(options=EmbedOptions(model_name=\"BGESmallENV15\"))\n"
    "    response = await model.embed([\"hello\", \"world\"])";

const char* const kFastEmbedOptionsDoc =
    "FastEmbedOptions(*, model_name=None, cache_dir=None, max_batch_size=None, show_download_progress=None)\n--\n\n"
    "Options of the ONNX Runtime embedding backend; mirrors ``EmbedOptions``. Available only where the prebuilt\n"
    "ONNX Runtime libraries link (not on musl-based systems).\n\n"
    "Example::\n\n"
    "    model = FastEmbedModel(options=FastEmbedOptions(model_name=\"BGESmallENV15\"))\n"
    "    response = await model.embed([\"hello\", \"world\"])";

const char* const kTractOptionsDoc =
    "TractOptions(*, model_name=None, cache_dir=None, max_batch_size=None, show_download_progress=None)\n--\n\n"
    "Options of the pure ONNX embedding engine; mirrors ``FastEmbedOptions`` and is available on every target,\n"
    "musl-based ones included.\n\n"
    "Example::\n\n"
    "    model = TractEmbedModel(options=TractOptions(model_name=\"BGESmallENV15\"))\n"
    "    response = await model.embed([\"hello\", \"world\"])";

const char* const kCandleEmbedOptionsDoc =
    "CandleEmbedOptions(*, model_id=None, device=None, revision=None, cache_dir=None)\n--\n\n"
    "Options of the tensor-library embedding backend. ``model_id`` is a Hugging Face repository id (default\n"
    "\"sentence-transformers/all-MiniLM-L6-v2\"); ``device`` is \"cpu\", \"cuda:0\", \"metal\", ...\n\n"
    "Example::\n\n"
    "    model = CandleEmbedModel(options=CandleEmbedOptions(model_id=\"BAAI/bge-small-en-v1.5\"))\n"
    "    response = await model.embed([\"hello\", \"world\"])";

// Separate from the ONNX template because this record has different fields: a device and a
// revision, but no batch size or progress flag.
void register_candle_embed_options(nb::module_& m) {
  using R = CandleEmbedOptionsRecord;
  bridge::RecordClass<PyCandleEmbedOptions> cls(m, "CandleEmbedOptions", kCandleEmbedOptionsDoc);
  // The members are listed once, with no chain of field_rw calls as in the ONNX classes. Their
  // order has to match the nb::arg entries.
  cls.init_rw<&R::model_id, &R::device, &R::revision, &R::cache_dir>(
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("device").none() = nb::none(),
      nb::arg("revision").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  // Revision and cache_dir are not printed, so two options that differ only there look the same in
  // a log.
  cls.repr([](const R& r) {
    return fmt::format("CandleEmbedOptions(model_id={}, device={})", debug_optional(r.model_id),
                       debug_optional(r.device));
  });
  cls.refuse_pickle();
}

}  // namespace

void register_embed_options(nb::module_& m) {
  // Each call supplies its own repr because the shared record does not know which class wraps it.
  // This one also prints cache_dir; the two below print the model name alone.
  register_onnx_options<PyEmbedOptions>(m, "EmbedOptions", kEmbedOptionsDoc, [](const core_onnx::OnnxEmbedOptions& r) {
    return fmt::format("EmbedOptions(model_name={}, cache_dir={})", debug_optional(r.model_name),
                       debug_optional(r.cache_dir));
  });
  register_onnx_options<PyFastEmbedOptions>(
      m, "FastEmbedOptions", kFastEmbedOptionsDoc, [](const core_onnx::OnnxEmbedOptions& r) {
        return fmt::format("FastEmbedOptions(model_name={})", debug_optional(r.model_name));
      });
  register_onnx_options<PyTractOptions>(m, "TractOptions", kTractOptionsDoc, [](const core_onnx::OnnxEmbedOptions& r) {
    return fmt::format("TractOptions(model_name={})", debug_optional(r.model_name));
  });
  register_candle_embed_options(m);
}

}  // namespace travik::python::local
