#pragma once
// Library errors become Python exceptions here, and only here.
//
// The module's exception tree (module attribute in brackets where it differs from the class name):
//
//   Exception
//   └── TravikException [TravikError]
//       ├── AuthError, RateLimitError, TravikTimeoutError [TimeoutError], ValidationError,
//       │   ContentPolicyError, UnsupportedError, ComputeError, MediaError
//       ├── ProviderError (+ provider, status, endpoint, request_id, detail, raw_body, retry_after_ms)
//       │   └── LlamaCppError, CandleLlmError, CandleEmbedError, MistralRsError, WhisperError,
//       │       PiperError, DiffusionError, FastEmbedError, TractError
//       └── PipelineException [PipelineError], PersistException [PersistError], PeerException [PeerError],
//           CacheException [CacheError], MemoryException [MemoryError], PromptException [PromptError]
//
// Three roads lead from a library error to Python (each operation uses the one its family chose):
//   raise_travik_error     TravikError -> the module's classes above
//   raise_binding_error    BindingError -> built-in TimeoutError / ValueError / RuntimeError
//   BindingError::from_travik_error, then raise_binding_error
// Each raise sets the Python error and throws nb::python_error, so it works in bindings and in the
// result converters of the async bridge alike. Call with the GIL held.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string_view>

#include "llm/error.h"
#include "python/bridge/binding_error.h"

namespace travik::python::bridge {

// The exception class exported under `module_attribute` ("TravikError", "TimeoutError", "PipelineError", ...),
// created once per process on first request. Returns a null handle for an unknown name.
nanobind::handle exception_class(std::string_view module_attribute);

// Makes this copy of the binding layer use the classes another module object already exported. The
// test-only extension links its own copy of this file and adopts the real module's classes.
void adopt_exception_classes(nanobind::handle module);

[[noreturn]] void raise_travik_error(const llm::TravikError& error);
[[noreturn]] void raise_binding_error(const BindingError& error);
// Raises the built-in RuntimeError with the error's display text (the pricing and agent awaitables).
[[noreturn]] void raise_runtime_error(const llm::TravikError& error);
// Raises the binding layer's PanicException (a BaseException, not an Exception) with `message`: the
// text of an invariant broken inside native code, such as a dict changed while it was being converted.
[[noreturn]] void raise_panic(std::string_view message);
// Raises `module_attribute`'s class (a family class such as "PipelineError") with `message`.
[[noreturn]] void raise_family_error(std::string_view module_attribute, std::string_view message);

// Built-in exceptions with a family's own text: family files raise through these, never through the
// interpreter's error functions.
[[noreturn]] void raise_type_error(std::string_view text);
[[noreturn]] void raise_value_error(std::string_view text);
[[noreturn]] void raise_runtime_error(std::string_view text);
[[noreturn]] void raise_not_implemented(std::string_view text);
[[noreturn]] void raise_attribute_error(std::string_view text);
[[noreturn]] void raise_index_error(std::string_view text);
[[noreturn]] void raise_import_error(std::string_view text);
[[noreturn]] void raise_overflow_error(std::string_view text);
[[noreturn]] void raise_stop_async_iteration(std::string_view text);
// OverflowError "out of range integral type conversion attempted", the integer conversions' text.
[[noreturn]] void raise_out_of_range();
// KeyError whose argument is `key` itself (a mapping's missing key, shown with its repr).
[[noreturn]] void raise_key_error(nanobind::handle key);
// Raises the exception instance `exception` again, as its own class (an error a Python callback raised).
[[noreturn]] void raise_exception(nanobind::handle exception);

// For a probe that tries a conversion and falls back when it fails: true for an ordinary failure (an
// Exception). KeyboardInterrupt, SystemExit and PanicException are never a probe's to swallow: rethrow them.
inline bool probe_may_swallow(const nanobind::python_error& error) { return error.matches(PyExc_Exception); }

// For a C slot, which reports failure by returning null and must not throw: sets the error, returns null.
std::nullptr_t set_type_error(std::string_view text);
std::nullptr_t set_runtime_error(std::string_view text);

}  // namespace travik::python::bridge
