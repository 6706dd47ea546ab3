// The decorators of a CompletionModel from Python: with_retry, with_cache and with_fallback on the class, and
// the standalone classes RetryCompletionModel, CachedCompletionModel and FallbackModel. Each builds a native
// decorator over the model handle of what it wraps (to_dyn_model); the calls run on the bridge runtime.
#include <nanobind/stl/string.h>

#include <memory>
#include <utility>
#include <vector>

#include "llm/decorators/cache.h"
#include "llm/decorators/fallback.h"
#include "llm/decorators/retry.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/classes.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/decorators/model_surface.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/providers/completion_model.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

using ModelHandle = std::shared_ptr<llm::CompletionModel>;

// The shared borrow covers just the copy of the pointer and ends on return. The returned
// shared_ptr then keeps the local model alive by itself, without holding the Python object
// borrowed.
std::shared_ptr<llm::LocalModel> local_model_of(nb::handle model) {
  providers::PyCompletionModel& state = providers::downcast(model, nullptr);
  bridge::SharedBorrow borrow(state.borrow);
  return state.local_model;
}

// Given as the `over` template argument together with retry_config_arg. Whatever record type the
// reader returns, this function has to accept, and the same goes for cache_over with
// cache_config_arg.
ModelHandle retry_over(ModelHandle inner, const retry::RetryConfig& config) {
  return std::make_shared<llm::decorators::RetryCompletionModel>(std::move(inner), config);
}

ModelHandle cache_over(ModelHandle inner, const llm::decorators::CacheConfig& config) {
  return std::make_shared<llm::decorators::CachedCompletionModel>(std::move(inner), config);
}

// The models of `with_fallback`: any sequence but a str, each element a CompletionModel.
std::vector<ModelHandle> fallback_models(nb::handle models) {
  // A str passes PySequence_Check, since it is a sequence of one-character strings. Tested first,
  // "abc" is reported as a wrong `models` argument and not as a wrong element "a".
  if (PyUnicode_Check(models.ptr())) {
    bridge::raise_type_error("argument 'models': Can't extract `str` to `Vec`");
  }
  // Being iterable is not enough: a set or a generator has no sequence protocol and is refused
  // here, while a list or tuple goes on.
  if (!PySequence_Check(models.ptr())) bridge::raise_not_instance(models, "Sequence", "models");
  nb::object iterator = nb::steal(PyObject_GetIter(models.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  std::vector<nb::object> items;
  while (true) {
    // PyIter_Next gives null both at the end and on failure; only the pending error tells the two
    // apart.
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        // Constructing python_error takes the pending TypeError out of the interpreter, so its
        // text can be raised again under the argument name `models`. Other exceptions from the
        // iterator reach the caller unchanged.
        nb::python_error error;
        bridge::raise_argument_error("models", nb::str(error.value()).c_str());
      }
      break;
    }
    // Elements are checked as they arrive and kept as owned references, because the iterator may
    // produce objects that nothing else holds.
    providers::downcast(item, "models");
    items.push_back(std::move(item));
  }
  // Emptiness is known only once the iterator has run out, so with_fallback([]) gets its
  // ValueError here.
  if (items.empty()) {
    bridge::raise_value_error("with_fallback requires at least one model");
  }
  // Handles are made in a second pass, after the whole input has been accepted: for [model, 3] the
  // error comes before to_dyn_model has run for `model`. The order of the sequence is kept, and it
  // is the order in which the providers are tried.
  std::vector<ModelHandle> handles;
  handles.reserve(items.size());
  for (const nb::object& item : items) handles.push_back(providers::to_dyn_model(item));
  return handles;
}

// A method of CompletionModel added after the class was made.
template <class F, class... Extra>
void add_method(nb::handle cls, const char* name, F&& f, const Extra&... extra) {
  // is_method makes the attribute bind its receiver like a Python method. A function meant to be
  // static must therefore not be added through this helper.
  cls.attr(name) = nb::cpp_function(std::forward<F>(f), nb::scope(cls), nb::name(name), nb::is_method(), extra...);
}

// A layer over `over`: the new model starts its calls where the model under it does.
nb::object layered(nb::handle over, nb::object made) {
  // Values are copied from the model directly below, so they travel up a stack one layer at a
  // time: in model.with_retry().with_cache() the cache layer reads what the retry layer had
  // already taken from `model`.
  const providers::PyCompletionModel& below = providers::downcast(over, nullptr);
  // inst_ptr does no type check, so `made` must be an instance of the CompletionModel class, as
  // create_class_object returns.
  auto* state = nb::inst_ptr<providers::PyCompletionModel>(made);
  state->starts_in_place = below.starts_in_place;
  state->python_layers = below.python_layers;
  return made;
}

// `model.with_retry(config)` and the like: a layer made by `over` from the configuration `config_arg` reads.
template <auto config_arg, auto over>
nb::object layer_method(nb::handle self, nb::handle config) {
  // The receiver is checked before the configuration is read, so a wrong `self` is reported first
  // even when `config` is wrong too.
  providers::downcast(self, nullptr);
  auto record = config_arg(config, "config");
  // The local model is fetched separately, because the decorator made by `over` wraps only the
  // completion handle. Passing it on lets the new object keep the same local model as the one it
  // wraps.
  auto local = local_model_of(self);
  return layered(self, providers::create_class_object(over(providers::to_dyn_model(self), record), std::move(local)));
}

void define_completion_model_builders() {
  // The CompletionModel class must already be registered with nanobind; otherwise this lookup
  // gives a null handle and there is no class to attach methods to.
  nb::handle cls = nb::type<providers::PyCompletionModel>();
  add_method(cls, "with_retry", &layer_method<retry_config_arg, retry_over>, nb::arg("config").none() = nb::none(),
             nb::sig("def with_retry(self, config=None)"),
             "Wrap this model with automatic retry on transient failures.\n\n"
             "Returns a new CompletionModel that retries rate limits, timeouts and server errors with exponential\n"
             "backoff. `config` is a RetryConfig; None uses its defaults.");
  add_method(cls, "with_cache", &layer_method<cache_config_arg, cache_over>, nb::arg("config").none() = nb::none(),
             nb::sig("def with_cache(self, config=None)"),
             "Wrap this model with response caching.\n\n"
             "Repeated identical requests are served from an in-memory cache without reaching the provider.\n"
             "Streaming requests are never cached.");
  // Built without add_method, which would mark it as a method and pass a receiver that the
  // one-parameter lambda cannot take. The result also skips `layered`: with several models below
  // there is no single one to take a local model or starting flags from.
  nb::object fallback = nb::cpp_function(
      [](nb::handle models) {
        return providers::create_class_object(
            std::make_shared<llm::decorators::FallbackModel>(fallback_models(models)));
      },
      nb::scope(cls), nb::name("with_fallback"), nb::arg("models").none(), nb::sig("def with_fallback(models)"),
      "Create a fallback model that tries multiple providers in order.\n\n"
      "A retryable failure forwards the request to the next provider; non-retryable errors\n"
      "(authentication, validation) end the call at once.");
  cls.attr("with_fallback") = fallback;  // a nanobind function binds no receiver: static, as def_static stores it
}

// The three state structs have the same content but must stay separate types, since nanobind ties
// one Python class to one C++ type.
struct PyRetryCompletionModel {
  ModelHandle model;
};
struct PyCachedCompletionModel {
  ModelHandle model;
};
struct PyFallbackModel {
  ModelHandle model;
};

// The constructor of a one-model layer class: the model checked, then the configuration `config_arg` reads.
template <auto config_arg, auto over>
ModelHandle layer_init(nb::handle model, nb::handle config) {
  // Checking the model first makes the error name `model` when both arguments are wrong. Unlike
  // layer_method, this yields only the decorated handle; the local model and the starting flags of
  // `model` are not taken along.
  providers::downcast(model, "model");
  auto record = config_arg(config, "config");
  return over(providers::to_dyn_model(model), record);
}

// Filled by position from string literals. All five fields have the same type, so two swapped
// texts still compile and simply show up on the wrong method.
struct ClassTexts {
  const char* name;
  const char* as_model_doc;
  const char* model_id_doc;
  const char* complete_doc;
  const char* stream_doc;
};

// as_model, model_id, complete, stream and __repr__: the surface the three classes share.
template <class Cls>
void define_surface(Cls& cls, const ClassTexts& texts) {
  def_as_model(cls, texts.as_model_doc);
  def_model_id(cls, texts.model_id_doc);
  def_calls(cls, texts.complete_doc, texts.stream_doc);
  // The repr gets its class name from the texts, separately from the name given to the class
  // itself, so the two must be kept equal.
  def_completion_repr(cls, texts.name);
}

void register_retry_model(nb::module_& m) {
  bridge::HandleClass<&PyRetryCompletionModel::model> cls(
      m, "RetryCompletionModel",
      "RetryCompletionModel(model, config=None)\n--\n\n"
      "A `CompletionModel` decorator that retries transient failures with exponential backoff.\n\n"
      "The standalone equivalent of `CompletionModel.with_retry(config)`.");
  // none() lets a None model past nanobind's own argument check, so that layer_init's downcast
  // reports it by name. For `config`, None is a real value and selects the default RetryConfig.
  cls.init(&layer_init<retry_config_arg, retry_over>, nb::arg("model").none(), nb::arg("config").none() = nb::none());
  define_surface(cls, {"RetryCompletionModel",
                       "Convert this decorator into a `CompletionModel` so it can be passed to APIs that expect one.",
                       "The model id reported by the underlying provider.",
                       "Perform a chat completion, retrying transient failures.",
                       "Stream a chat completion; opening the stream is retried on transient failures."});
}

void register_cached_model(nb::module_& m) {
  bridge::HandleClass<&PyCachedCompletionModel::model> cls(
      m, "CachedCompletionModel",
      "CachedCompletionModel(model, config=None)\n--\n\n"
      "A `CompletionModel` decorator that caches non-streaming responses.\n\n"
      "Streaming requests are never cached and always pass through.");
  // The same constructor template as the retry class, with the cache pair plugged in: an omitted
  // config becomes CacheConfig{}, and a RetryConfig passed by mistake is refused by
  // cache_config_arg.
  cls.init(&layer_init<cache_config_arg, cache_over>, nb::arg("model").none(), nb::arg("config").none() = nb::none());
  define_surface(cls, {"CachedCompletionModel", "Convert this decorator into a `CompletionModel`.",
                       "The model id reported by the underlying provider.",
                       "Perform a chat completion, served from cache when possible.",
                       "Stream a chat completion (always passes through; never cached)."});
}

void register_fallback_model(nb::module_& m) {
  bridge::HandleClass<&PyFallbackModel::model> cls(
      m, "FallbackModel",
      "FallbackModel(primary, fallback)\n--\n\n"
      "A `CompletionModel` that tries a primary provider and falls back to a secondary on retryable failures.\n\n"
      "The two-provider form of `CompletionModel.with_fallback`, which serves chains of three or more.");
  cls.init(
      [](nb::handle primary, nb::handle fallback) {
        // Both arguments are checked before either is converted, each under its own name, so a bad
        // `fallback` is reported before any handle is made.
        providers::downcast(primary, "primary");
        providers::downcast(fallback, "fallback");
        // The primary has to come first, because the position in the vector decides which provider
        // is asked first. With exactly two entries, the empty case that fallback_models guards
        // against cannot arise.
        std::vector<ModelHandle> models{providers::to_dyn_model(primary), providers::to_dyn_model(fallback)};
        return std::make_shared<llm::decorators::FallbackModel>(std::move(models));
      },
      nb::arg("primary").none(), nb::arg("fallback").none());
  define_surface(cls, {"FallbackModel", "Convert this decorator into a `CompletionModel`.",
                       "The model id reported by the primary provider.",
                       "Perform a chat completion against the primary provider, falling back to the secondary on "
                       "retryable failures.",
                       "Stream a chat completion, falling back to the secondary on retryable failures while the "
                       "stream opens."});
}

}  // namespace

void register_decorator_models(nb::module_& m) {
  // This step extends the existing CompletionModel class, so that class has to be registered
  // before this function is called. The three steps after it add classes of their own to the
  // module.
  define_completion_model_builders();
  register_retry_model(m);
  register_cached_model(m);
  register_fallback_model(m);
}

}  // namespace travik::python::decorators
