// Middleware from Python: the subclassable Middleware base, the built-in RetryMiddleware and CacheMiddleware
// layers, and MiddlewareStack, whose apply() wraps a model in every layer, the first added outermost.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "llm/decorators/middleware.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/errors.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/decorators/py_middleware.h"
#include "python/providers/completion_model.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

// Carries no state; it exists so that Python has a class to subclass. MiddlewareStack.layer() does
// not test for this type but looks for an `apply` attribute, so an object of an unrelated class is
// accepted too.
struct PyMiddleware {};

struct PyRetryMiddleware {
  retry::RetryConfig config;
};

struct PyCacheMiddleware {
  llm::decorators::CacheConfig config;
};

struct PyMiddlewareStack {
  // Made by the constructor hook in register_stack; the methods below dereference it without a
  // null check, so it must be set before any of them runs.
  std::shared_ptr<llm::decorators::MiddlewareStack> stack;
  // Set by layer() and never cleared. The built-in layers leave it alone, because they are added
  // as plain configurations and run natively.
  bool python_layers = false;  // a layer written in Python was added
};

// `model` wrapped by `wrap` (a layer or a stack of them): a new CompletionModel that keeps the model's local
// engine; `more_python_layers` tells that the wrapper itself holds layers written in Python.
template <class Wrap>
nb::object wrapped_model(nb::handle model, Wrap wrap, bool more_python_layers) {
  providers::PyCompletionModel& state = providers::downcast(model, "model");
  std::shared_ptr<llm::LocalModel> local;
  bool in_place = false;
  bool python_layers = false;
  {
    // The borrow covers only the copying of these three fields. It ends with this block, before
    // to_dyn_model() goes back to the same Python object and before `wrap` runs, so later code
    // must use the copies and not `state`.
    bridge::SharedBorrow borrow(state.borrow);
    local = state.local_model;
    in_place = state.starts_in_place;
    python_layers = state.python_layers;
  }
  nb::object wrapped = providers::create_class_object(wrap(providers::to_dyn_model(model)), std::move(local));
  // A layer's own first step is short (a Python layer's set-up, a retry's first try, a cache look-up).
  auto* made = nb::inst_ptr<providers::PyCompletionModel>(wrapped);
  made->starts_in_place = in_place;
  // The mark is sticky: a model that already went through a Python layer (true) and is now wrapped
  // in a RetryMiddleware (false) still gives true.
  made->python_layers = python_layers || more_python_layers;
  return wrapped;
}

// `model` wrapped in one layer.
nb::object wrap_model(nb::handle model, const llm::decorators::MiddlewareLayer& layer) {
  // `layer` is captured by reference, which holds because wrapped_model calls the lambda before it
  // returns. The final false fits the built-in layers, the ones that come through here; a mark
  // already on the model is still kept.
  return wrapped_model(
      model,
      [&](std::shared_ptr<llm::CompletionModel> inner) { return llm::decorators::wrap_layer(layer, std::move(inner)); },
      false);
}

void register_base(nb::module_& m) {
  nb::class_<PyMiddleware> cls(
      m, "Middleware",
      "Middleware()\n--\n\n"
      "Abstract base class for Python-implemented LLM middleware.\n\n"
      "Subclasses override ``async def apply(self, model, messages, options=None)``: they may\n"
      "change the request, forward it with ``await model.complete(messages, options)`` and\n"
      "change the response.");
  cls.def(nb::init<>());
  // Raises as soon as it is called, not when a result is awaited. A Middleware that leaves `apply`
  // alone still passes the attribute check in layer(), so the error shows only when a request
  // reaches that layer, as a failed call set-up.
  cls.def(
      "apply",
      [](nb::handle, nb::handle, nb::handle, nb::handle) {
        bridge::raise_not_implemented("Middleware subclass must override apply(model, messages, options)");
      },
      nb::arg("model").none(), nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def apply(self, model, messages, options=None)"),
      "Wrap a `complete()` invocation with custom behaviour.\n\n"
      "Subclasses must override it; the default raises `NotImplementedError`.");
  bridge::finish_class(cls);
}

// A built-in layer's class: made from an optional configuration (read by `read_config`); `wrap` applies it.
template <class Py, auto read_config, class Text>
void define_layer_class(nb::module_& m, const char* name, const char* doc, const char* wrap_doc, Text text) {
  bridge::RecordClass<Py> cls(m, name, doc);
  // The constructor argument goes through `read_config` straight into Py::config, with None as the
  // default, so each layer class needs a field named `config` and a reader for its type.
  cls.template init<bridge::Converted<&Py::config, read_config>{}>(nb::arg("config").none() = nb::none());
  // layer.config is converted to a temporary MiddlewareLayer here. It lives until wrap_model
  // returns, which is as long as the reference captured there is needed.
  cls.method(
      "wrap", [](const Py& layer, nb::handle model) { return wrap_model(model, layer.config); },
      nb::arg("model").none(), nb::sig("def wrap(self, model)"), wrap_doc);
  // `text` is captured by value since the repr runs long after this function has returned.
  cls.repr([text](const Py& layer) { return text(layer.config); });
}

// Neither built-in class derives from PyMiddleware or defines `apply`, which is why layer() has to
// recognise them by type.
void register_builtin_layers(nb::module_& m) {
  define_layer_class<PyRetryMiddleware, &retry_config_arg>(
      m, "RetryMiddleware",
      "RetryMiddleware(config=None)\n--\n\n"
      "Middleware that wraps a model with `RetryCompletionModel`.",
      "Apply the middleware directly to a `CompletionModel`, giving a new `CompletionModel` with retry behaviour.",
      [](const retry::RetryConfig& c) {
        return fmt::format("RetryMiddleware(max_retries={}, initial_delay_ms={}, max_delay_ms={})", c.max_retries,
                           c.initial_delay_ms, c.max_delay_ms);
      });
  define_layer_class<PyCacheMiddleware, &cache_config_arg>(
      m, "CacheMiddleware",
      "CacheMiddleware(config=None)\n--\n\n"
      "Middleware that wraps a model with `CachedCompletionModel`.",
      "Apply the middleware directly to a `CompletionModel`, giving a new `CompletionModel` with caching "
      "behaviour.",
      [](const llm::decorators::CacheConfig& c) {
        return fmt::format("CacheMiddleware(ttl_seconds={}, max_entries={})", c.ttl_seconds, c.max_entries);
      });
}

void register_stack(nb::module_& m) {
  using Stack = PyMiddlewareStack;
  bridge::RecordClass<Stack> cls(m, "MiddlewareStack",
                                 "MiddlewareStack()\n--\n\n"
                                 "A composable stack of `Middleware` layers.\n\n"
                                 "The first layer added becomes the outermost wrapper.");
  // Each Python object gets its own empty native stack, so two MiddlewareStack objects do not
  // share layers.
  cls.init_then<>([](Stack& made) { made.stack = std::make_shared<llm::decorators::MiddlewareStack>(); });
  cls.chain(
      "layer",
      [](Stack& self, nb::handle middleware) {
        // The built-in types are tested first: having no `apply`, they would fail the attribute
        // check below. They join the stack as their native configuration, with no call into Python
        // per request.
        if (nb::isinstance<PyRetryMiddleware>(middleware)) {
          self.stack->add(nb::inst_ptr<PyRetryMiddleware>(middleware)->config);
        } else if (nb::isinstance<PyCacheMiddleware>(middleware)) {
          self.stack->add(nb::inst_ptr<PyCacheMiddleware>(middleware)->config);
        } else {
          // The lookup only proves that the attribute exists; its value is dropped.
          // make_py_middleware keeps the object itself and finds `apply` by name on each request,
          // so an `apply` replaced later takes effect.
          nb::object apply = nb::steal(PyObject_GetAttrString(middleware.ptr(), "apply"));
          if (!apply.is_valid()) {
            // Only a missing attribute means that the argument is not a layer. Another exception,
            // say one raised by a property, goes to the caller unchanged. None is let in by the
            // signature and ends in the TypeError.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            bridge::raise_type_error(
                "layer() expects a RetryMiddleware, CacheMiddleware, or Middleware subclass with an "
                "`apply` method");
          }
          self.stack->add(make_py_middleware(middleware));
          // Set after the add, so a failure while adding leaves the mark as it was.
          self.python_layers = true;
        }
      },
      nb::arg("middleware").none(), nb::sig("def layer(self, middleware)"),
      "Add a middleware layer.\n\n"
      "Accepts a RetryMiddleware, a CacheMiddleware, or any object with an async ``apply`` method (a\n"
      "Middleware subclass). The first layer added executes first on the request path and last on the\n"
      "response path. Returns ``self`` so calls can be chained.");
  // The configuration is read before the receiver is checked.
  cls.chain(
         "with_retry", [](Stack& self, bridge::Via<&retry_config_arg> config) { self.stack->add(*config); },
         bridge::args_first, nb::arg("config").none() = nb::none(), nb::sig("def with_retry(self, config=None)"),
         "Convenience: add a `RetryMiddleware` layer.")
      .chain(
          "with_cache", [](Stack& self, bridge::Via<&cache_config_arg> config) { self.stack->add(*config); },
          bridge::args_first, nb::arg("config").none() = nb::none(), nb::sig("def with_cache(self, config=None)"),
          "Convenience: add a `CacheMiddleware` layer.");
  cls.method(
      "apply",
      [](const Stack& self, nb::handle model) {
        // With A added before B, the result is A around B around the model. python_layers is read
        // now: a Python layer added to the stack later does not change the mark on models already
        // made.
        return wrapped_model(
            model, [&](std::shared_ptr<llm::CompletionModel> inner) { return self.stack->apply(std::move(inner)); },
            self.python_layers);
      },
      nb::arg("model").none(), nb::sig("def apply(self, model)"),
      "Apply every registered layer to `model` in reverse insertion order and return the fully wrapped\n"
      "`CompletionModel`.");
  // Python also uses this for truth tests, so a stack without layers counts as false in an `if`.
  cls.special("__len__", [](const Stack& self) { return self.stack->size(); });
  cls.repr([](const Stack& self) { return fmt::format("MiddlewareStack(layers={})", self.stack->size()); });
}

}  // namespace

void register_middleware(nb::module_& m) {
  register_base(m);
  register_builtin_layers(m);
  register_stack(m);
}

}  // namespace travik::python::decorators
