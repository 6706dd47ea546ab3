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
#include "python//bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/decorators/py_middleware.h"
#include "python/providers/completion_model.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

struct PyMiddleware {};

struct PyRetryMiddleware {
  retry::RetryConfig config;
};

struct PyCacheMiddleware {
  llm::decorators::CacheConfig config;
};

struct PyMiddlewareStack {
  std::shared_ptr<llm::decorators::MiddlewareStack> stack;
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
    bridge::SharedBorrow borrow(state.borrow);
    local = state.local_model;
    in_place = state.starts_in_place;
    python_layers = state.python_layers;
  }
  nb::object wrapped = providers::create_class_object(wrap(providers::to_dyn_model(model)), std::move(local));
  // A layer's own first step is short (a Python layer's set-up, a retry's first try, a cache look-up).
  auto* made = nb::inst_ptr<providers::PyCompletionModel>(wrapped);
  made->starts_in_place = in_place;
  made->python_layers = python_layers || more_python_layers;
  return wrapped;
}

// `model` wrapped in one layer.
nb::object wrap_model(nb::handle model, const llm::decorators::MiddlewareLayer& layer) {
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
template <class Py, auto read_config>
nb::class_<Py> define_layer_class(nb::module_& m, const char* name, const char* doc, const char* wrap_doc) {
  nb::class_<Py> cls(m, name, nb::is_final(), doc);
  cls.def(
      "__init__", [](Py* self, nb::handle config) { new (self) Py{read_config(config, "config")}; },
      nb::arg("config").none() = nb::none());
  cls.def(
      "wrap",
      [](nb::handle self, nb::handle model) { return wrap_model(model, bridge::self_instance<Py>(self).config); },
      nb::arg("model").none(), nb::sig("def wrap(self, model)"), wrap_doc);
  return cls;
}

void register_builtin_layers(nb::module_& m) {
  nb::class_<PyRetryMiddleware> retry = define_layer_class<PyRetryMiddleware, &retry_config_arg>(
      m, "RetryMiddleware",
      "RetryMiddleware(config=None)\n--\n\n"
      "Middleware that wraps a model with `RetryCompletionModel`.",
      "Apply the middleware directly to a `CompletionModel`, giving a new `CompletionModel` with retry behaviour.");
  retry.def("__repr__", [](nb::handle self) {
    const retry::RetryConfig& c = bridge::self_instance<PyRetryMiddleware>(self).config;
    return fmt::format("RetryMiddleware(max_retries={}, initial_delay_ms={}, max_delay_ms={})", c.max_retries,
                       c.initial_delay_ms, c.max_delay_ms);
  });
  bridge::finish_class(retry);

  nb::class_<PyCacheMiddleware> cache = define_layer_class<PyCacheMiddleware, &cache_config_arg>(
      m, "CacheMiddleware",
      "CacheMiddleware(config=None)\n--\n\n"
      "Middleware that wraps a model with `CachedCompletionModel`.",
      "Apply the middleware directly to a `CompletionModel`, giving a new `CompletionModel` with caching "
      "behaviour.");
  cache.def("__repr__", [](nb::handle self) {
    const llm::decorators::CacheConfig& c = bridge::self_instance<PyCacheMiddleware>(self).config;
    return fmt::format("CacheMiddleware(ttl_seconds={}, max_entries={})", c.ttl_seconds, c.max_entries);
  });
  bridge::finish_class(cache);
}

llm::decorators::MiddlewareStack& stack_of(nb::handle self) {
  return *bridge::self_instance<PyMiddlewareStack>(self).stack;
}

void register_stack(nb::module_& m) {
  nb::class_<PyMiddlewareStack> cls(m, "MiddlewareStack", nb::is_final(),
                                    "MiddlewareStack()\n--\n\n"
                                    "A composable stack of `Middleware` layers.\n\n"
                                    "The first layer added becomes the outermost wrapper.");
  cls.def("__init__", [](PyMiddlewareStack* self) {
    new (self) PyMiddlewareStack{std::make_shared<llm::decorators::MiddlewareStack>()};
  });
  cls.def(
      "layer",
      [](nb::handle self, nb::handle middleware) -> nb::object {
        llm::decorators::MiddlewareStack& stack = stack_of(self);
        if (nb::isinstance<PyRetryMiddleware>(middleware)) {
          stack.add(nb::inst_ptr<PyRetryMiddleware>(middleware)->config);
        } else if (nb::isinstance<PyCacheMiddleware>(middleware)) {
          stack.add(nb::inst_ptr<PyCacheMiddleware>(middleware)->config);
        } else {
          nb::object apply = nb::steal(PyObject_GetAttrString(middleware.ptr(), "apply"));
          if (!apply.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            bridge::raise_type_error(
                "layer() expects a RetryMiddleware, CacheMiddleware, or Middleware subclass with an "
                "`apply` method");
          }
          stack.add(make_py_middleware(middleware));
          bridge::self_instance<PyMiddlewareStack>(self).python_layers = true;
        }
        return nb::borrow(self);
      },
      nb::arg("middleware").none(), nb::sig("def layer(self, middleware)"),
      "Add a middleware layer.\n\n"
      "Accepts a RetryMiddleware, a CacheMiddleware, or any object with an async ``apply`` method (a\n"
      "Middleware subclass). The first layer added executes first on the request path and last on the\n"
      "response path. Returns ``self`` so calls can be chained.");
  cls.def(
      "with_retry",
      [](nb::handle self, nb::handle config) -> nb::object {
        retry::RetryConfig record = retry_config_arg(config, "config");
        stack_of(self).add(record);
        return nb::borrow(self);
      },
      nb::arg("config").none() = nb::none(), nb::sig("def with_retry(self, config=None)"),
      "Convenience: add a `RetryMiddleware` layer.");
  cls.def(
      "with_cache",
      [](nb::handle self, nb::handle config) -> nb::object {
        llm::decorators::CacheConfig record = cache_config_arg(config, "config");
        stack_of(self).add(record);
        return nb::borrow(self);
      },
      nb::arg("config").none() = nb::none(), nb::sig("def with_cache(self, config=None)"),
      "Convenience: add a `CacheMiddleware` layer.");
  cls.def(
      "apply",
      [](nb::handle self, nb::handle model) {
        llm::decorators::MiddlewareStack& stack = stack_of(self);
        const bool stack_python_layers = bridge::self_instance<PyMiddlewareStack>(self).python_layers;
        return wrapped_model(
            model, [&](std::shared_ptr<llm::CompletionModel> inner) { return stack.apply(std::move(inner)); },
            stack_python_layers);
      },
      nb::arg("model").none(), nb::sig("def apply(self, model)"),
      "Apply every registered layer to `model` in reverse insertion order and return the fully wrapped\n"
      "`CompletionModel`.");
  cls.def("__len__", [](nb::handle self) { return stack_of(self).size(); });
  cls.def("__repr__", [](nb::handle self) { return fmt::format("MiddlewareStack(layers={})", stack_of(self).size()); });
  bridge::finish_class(cls);
}

}  // namespace

void register_middleware(nb::module_& m) {
  register_base(m);
  register_builtin_layers(m);
  register_stack(m);
}

}  // namespace travik::python::decorators
