// The built-in Python memory backends. Each object holds one shared handle on a native backend, built
// once by its constructor; every Memory and retry wrapper built from the object shares that backend.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "memory/backends/in_memory_backend.h"
#include "memory/backends/jsonl_backend.h"
#include "memory/backends/retry_backend.h"
#include "memory/valkey/upstash_backend.h"
#include "memory/valkey/valkey_backend.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/typed_call.h"
#include "python/decorators/configs.h"
#include "python/memory/backends.h"
#include "python/memory/records.h"

namespace travik::python::memory {

namespace nb = nanobind;
using travik::memory::MemoryBackend;
using travik::memory::MemoryError;

namespace {

// One wrapper type per class; the tag keeps them apart.
template <int kTag>
struct PyBackendHandle {
  // Held by the base interface, so extract_backend can hand out the handle without knowing the
  // concrete backend. A copy keeps the native backend alive after the Python object is gone.
  std::shared_ptr<MemoryBackend> backend;
};
using PyInMemoryBackend = PyBackendHandle<0>;
using PyJsonlBackend = PyBackendHandle<1>;
using PyValkeyBackend = PyBackendHandle<2>;
using PyUpstashBackend = PyBackendHandle<3>;
using PyRetryMemoryBackend = PyBackendHandle<4>;

// The list has to stay in step with the types that extract_backend tries.
const char* const kExtractText =
    "expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, or MemoryBackend "
    "subclass";

// The first line and the "--" form CPython's signature header: inspect shows "InMemoryBackend()"
// as the signature and the docstring proper starts after the blank line. The header must match the
// arguments that init registers below.
const char* const kInMemoryDoc =
    "InMemoryBackend()\n--\n\n"
    "An in-memory storage backend for Memory.\n\n"
    "Data lives only as long as the process -- nothing is persisted to disk.\n"
    "Suitable for testing, prototyping, and short-lived processes.\n\n"
    "Example:\n"
    "    >>> backend = InMemoryBackend()\n"
    "    >>> memory = Memory(embedder, backend)";

// No signature header here, because the class registers no constructor; instances come from the
// async create.
const char* const kJsonlDoc =
    "A JSONL file-backed storage backend for Memory.\n\n"
    "Loads entries from the file on construction and appends new entries to\n"
    "the file. Deletions trigger a full rewrite.\n\n"
    "Example:\n"
    "    >>> backend = await JsonlBackend.create(\"memories.jsonl\")\n"
    "    >>> memory = Memory(embedder, backend)";

const char* const kJsonlCreateDoc =
    "Create a new JSONL backend at the given file path.\n\n"
    "This is an async constructor because the file is loaded on creation.\n\n"
    "Args:\n"
    "    path: Path to the JSONL file. Created if it does not exist.\n\n"
    "Returns:\n"
    "    A new JsonlBackend instance.";

const char* const kValkeyDoc =
    "ValkeyBackend(url, prefix=None)\n--\n\n"
    "A Valkey/Redis-backed storage backend for Memory.\n\n"
    "Uses Redis-compatible commands for persistence and band-based search.\n\n"
    "Example:\n"
    "    >>> backend = ValkeyBackend(\"redis://127.0.0.1:6379\")\n"
    "    >>> memory = Memory(embedder, backend)";

const char* const kUpstashDoc =
    "UpstashBackend(rest_url, rest_token, prefix=None)\n--\n\n"
    "Upstash REST-backed memory backend, working over HTTPS through the shared HTTP client.\n\n"
    "Wasi-compatible alternative to ``ValkeyBackend`` for hosts that cannot\n"
    "open raw TCP connections (Cloudflare Workers, Deno, etc.). On native\n"
    "targets this still works \u2014 it just uses HTTPS instead of raw TCP.\n\n"
    "Example:\n"
    "    >>> backend = UpstashBackend(\"https://example.upstash.io\", token)\n"
    "    >>> memory = Memory(embedder, backend)";

const char* const kRetryDoc =
    "RetryMemoryBackend(backend, config=None)\n--\n\n"
    "A `MemoryBackend` decorator that retries transient errors with exponential\n"
    "backoff.\n\n"
    "Mirrors :class:`RetryCompletionModel` for `CompletionModel`. Wraps any\n"
    "`MemoryBackend` (subclass or built-in) and reissues each `put`/`get`/\n"
    "`delete`/`list`/`len`/`search_by_bands` call up to `config.max_retries`\n"
    "times when the underlying backend raises.\n\n"
    "Example:\n"
    "    >>> backend = RetryMemoryBackend(InMemoryBackend(), RetryConfig(max_retries=5))\n"
    "    >>> memory = Memory(embedder, backend)";

// The pointer to the member carries both the wrapper type and the field that holds its handle, so
// one argument is enough for HandleClass.
template <class Py>
using Cls = bridge::HandleClass<&Py::backend>;

void register_in_memory(nb::module_& m) {
  Cls<PyInMemoryBackend>(m, "InMemoryBackend", kInMemoryDoc)
      .init([] { return std::make_shared<travik::memory::backends::InMemoryBackend>(); })
      .fixed_repr("InMemoryBackend()");
}

void register_jsonl(nb::module_& m) {
  // Kept in a variable, unlike the other registrations, because def_function needs the class as
  // its scope.
  Cls<PyJsonlBackend> cls(m, "JsonlBackend", kJsonlDoc);
  bridge::def_function(
      cls, "create",
      [](std::string path) {
        // A coroutine that captures nothing and takes the path as a parameter. Parameters are
        // moved into the coroutine frame, while captures would live in this closure, which is
        // destroyed when the outer lambda returns, before the load has finished.
        auto create = [](std::string file) -> asio::awaitable<Result<std::shared_ptr<MemoryBackend>, MemoryError>> {
          auto backend = co_await travik::memory::backends::JsonlBackend::create(std::move(file));
          if (!backend) co_return std::unexpected(std::move(backend.error()));
          // Converts to the base handle, which is the type the wrapper stores and the converter
          // below expects.
          co_return std::shared_ptr<MemoryBackend>(std::move(*backend));
        };
        // The second lambda turns the finished result into a Python object, so it needs the
        // interpreter lock; the coroutine itself touches no Python state.
        return bridge::to_python_awaitable(
            create(std::move(path)), [](Result<std::shared_ptr<MemoryBackend>, MemoryError> result) -> nb::object {
              // raise_memory_error must not return, since the next line takes the value out of the
              // result.
              if (!result) raise_memory_error(result.error());
              return nb::cast(PyJsonlBackend{std::move(*result)});
            });
      },
      nb::arg("path").none(), nb::sig("def create(path)"), kJsonlCreateDoc);
  cls.fixed_repr("JsonlBackend(...)");
}

void register_valkey(nb::module_& m) {
  Cls<PyValkeyBackend>(m, "ValkeyBackend", kValkeyDoc)
      .init(
          [](const std::string& url, const std::optional<std::string>& prefix) {
            // Only None gives an empty optional. An omitted prefix uses the one-argument form and
            // leaves the choice to create, while prefix="" counts as given and is passed on as an
            // empty string.
            auto backend = prefix ? travik::memory::valkey::ValkeyBackend::create(url, *prefix)
                                  : travik::memory::valkey::ValkeyBackend::create(url);
            // The raise must not return, as the handle is taken from the result right after it.
            // The outcome is known without awaiting, which is why a plain constructor serves here
            // where JsonlBackend needs create.
            if (!backend) bridge::raise_binding_error(bridge::BindingError::llm(backend.error()));
            return std::move(*backend);
          },
          nb::arg("url").none(), nb::arg("prefix").none() = nb::none())
      .fixed_repr("ValkeyBackend(...)");
}

void register_upstash(nb::module_& m) {
  Cls<PyUpstashBackend>(m, "UpstashBackend", kUpstashDoc)
      .init(
          [](std::string rest_url, std::string rest_token, std::optional<std::string> prefix) {
            // Refused: a plain-http URL to a host that is not loopback would carry the token in clear.
            auto backend = travik::memory::valkey::UpstashBackend::create(std::move(rest_url), std::move(rest_token),
                                                                          std::move(prefix));
            // A failure here is reported as an invalid argument, not as the llm kind that
            // ValkeyBackend uses, so the two classes can surface different errors to Python
            // callers.
            if (!backend) bridge::raise_binding_error(bridge::BindingError::invalid_argument(backend.error()));
            return std::move(*backend);
          },
          nb::arg("rest_url").none(), nb::arg("rest_token").none(), nb::arg("prefix").none() = nb::none())
      .fixed_repr("UpstashBackend(...)");
}

void register_retry(nb::module_& m) {
  Cls<PyRetryMemoryBackend>(m, "RetryMemoryBackend", kRetryDoc)
      .init(
          [](nb::handle backend, nb::handle config) {
            // Read before the backend, so when both arguments are wrong the caller sees the config
            // error. An omitted config arrives as None and goes through the same conversion.
            retry::RetryConfig settings = decorators::retry_config_arg(config, "config");
            // Takes whatever Memory takes, a RetryMemoryBackend included, so wrappers can be
            // nested. The wrapped object's handle is shared, not rebuilt: retrying over an
            // InMemoryBackend sees the same entries as the object itself.
            std::shared_ptr<MemoryBackend> inner = extract_backend(backend);
            return std::make_shared<travik::memory::backends::RetryMemoryBackend>(std::move(inner), settings);
          },
          nb::arg("backend").none(), nb::arg("config").none() = nb::none())
      .fixed_repr("RetryMemoryBackend(...)");
}

// Null means "not this type" and lets extract_backend go on to the next one. A wrapper must
// therefore not hold an empty handle, or its object would be taken for an unknown type.
template <class Py>
std::shared_ptr<MemoryBackend> handle_of(nb::handle object) {
  if (!nb::isinstance<Py>(object)) return nullptr;
  return nb::inst_ptr<Py>(object)->backend;
}

}  // namespace

std::shared_ptr<MemoryBackend> extract_backend(nb::handle object) {
  // The five wrapper types are distinct, so at most one of these tests matches and their order
  // does not change the result.
  if (auto backend = handle_of<PyInMemoryBackend>(object)) return backend;
  if (auto backend = handle_of<PyJsonlBackend>(object)) return backend;
  if (auto backend = handle_of<PyValkeyBackend>(object)) return backend;
  if (auto backend = handle_of<PyUpstashBackend>(object)) return backend;
  if (auto backend = handle_of<PyRetryMemoryBackend>(object)) return backend;
  // Each call builds a new adapter: two Memory objects made from one Python backend have separate
  // adapters that call the same Python object.
  if (is_python_backend(object)) return make_python_backend_adapter(object);
  // Must not return, as no value follows it.
  bridge::raise_type_error(kExtractText);
}

// MemoryBackend itself is registered apart, by register_backend_base. The isinstance test behind
// the last branch of extract_backend matches nothing until that has run too.
void register_backend_classes(nb::module_& m) {
  register_in_memory(m);
  register_jsonl(m);
  register_valkey(m);
  register_upstash(m);
  register_retry(m);
}

}  // namespace travik::python::memory
