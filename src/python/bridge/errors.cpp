// Exception classes of the module and the mapping of library errors onto them.
#include "python/bridge/errors.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

// Turns library errors into pending Python exceptions plus a C++ throw. A constexpr table names
// each exception class and its base; the classes are created lazily from it and kept in
// process-wide cells, which can instead be filled from another module object. The raise functions
// pick a class, build a Python str from the text and end by throwing nb::python_error, while the
// two set_ functions at the end only set the error and return null. All of it touches interpreter
// state, so the GIL must be held.
struct ExceptionSpec {
  const char* module_attribute;
  const char* qualified_name;
  std::string_view base;  // module attribute of the base class; empty for the built-in Exception
};

// An entry's position is also its cell in g_classes, so order matters beyond the base rule. The
// size must match the rows: an extra row does not compile, and a size too large would leave
// trailing entries with null names for index_of to compare.
constexpr std::array<ExceptionSpec, 25> kExceptions = {{
    {"TravikError", "travik.TravikException", ""},
    {"AuthError", "travik.AuthError", "TravikError"},
    {"RateLimitError", "travik.RateLimitError", "TravikError"},
    {"TimeoutError", "travik.TravikTimeoutError", "TravikError"},
    {"ValidationError", "travik.ValidationError", "TravikError"},
    {"ContentPolicyError", "travik.ContentPolicyError", "TravikError"},
    {"ProviderError", "travik.ProviderError", "TravikError"},
    {"UnsupportedError", "travik.UnsupportedError", "TravikError"},
    {"ComputeError", "travik.ComputeError", "TravikError"},
    {"MediaError", "travik.MediaError", "TravikError"},
    {"LlamaCppError", "travik.LlamaCppError", "ProviderError"},
    {"CandleLlmError", "travik.CandleLlmError", "ProviderError"},
    {"CandleEmbedError", "travik.CandleEmbedError", "ProviderError"},
    {"MistralRsError", "travik.MistralRsError", "ProviderError"},
    {"WhisperError", "travik.WhisperError", "ProviderError"},
    {"PiperError", "travik.PiperError", "ProviderError"},
    {"DiffusionError", "travik.DiffusionError", "ProviderError"},
    {"FastEmbedError", "travik.FastEmbedError", "ProviderError"},
    {"TractError", "travik.TractError", "ProviderError"},
    {"PipelineError", "travik.PipelineException", "TravikError"},
    {"PersistError", "travik.PersistException", "TravikError"},
    {"PeerError", "travik.PeerException", "TravikError"},
    {"CacheError", "travik.CacheException", "TravikError"},
    {"MemoryError", "travik.MemoryException", "TravikError"},
    {"PromptError", "travik.PromptException", "TravikError"},
}};

// Matches the module attribute, not the class name: "TimeoutError" is found, "TravikTimeoutError"
// is not. It is constexpr so that the check of the bases can run it at compile time.
constexpr std::optional<std::size_t> index_of(std::string_view module_attribute) {
  for (std::size_t i = 0; i < kExceptions.size(); ++i) {
    if (module_attribute == kExceptions[i].module_attribute) return i;
  }
  return std::nullopt;
}

// Every base names an entry listed before it: a misspelt base does not compile, and a class is always
// created after its base.
constexpr bool bases_listed_first() {
  for (std::size_t i = 0; i < kExceptions.size(); ++i) {
    if (kExceptions[i].base.empty()) continue;
    const auto base = index_of(kExceptions[i].base);
    // LlamaCppError at 10 names ProviderError at 6, which passes. Using >= also refuses a class
    // that names itself, so the recursion in class_at must end.
    if (!base || *base >= i) return false;
  }
  return true;
}
static_assert(bases_listed_first(), "an exception base names no earlier entry of kExceptions");

// Process-wide cells, never reset. Filled under the GIL; PyErr_NewException does not release it, so
// two threads cannot both create a class.
std::array<PyObject*, kExceptions.size()> g_classes{};

// Returns a borrowed pointer and never null. A first request for LlamaCppError recurses through
// ProviderError to TravikError, whose base is the built-in Exception, then fills the three cells
// from the root down.
PyObject* class_at(std::size_t index) {
  if (g_classes[index]) return g_classes[index];
  const auto& spec = kExceptions[index];
  // The optional can be dereferenced unchecked because the static_assert has proved that every
  // non-empty base is in the table.
  PyObject* base = spec.base.empty() ? PyExc_Exception : class_at(*index_of(spec.base));
  PyObject* cls = PyErr_NewException(spec.qualified_name, base, nullptr);
  if (!cls) {
    PyErr_Clear();
    Py_FatalError("Failed to initialize new exception type.");
  }
  // The cell keeps the new reference for the life of the process, which is why callers may use the
  // class without owning it.
  g_classes[index] = cls;
  return cls;
}

// A Python str of the whole text: an embedded NUL is kept (a C string would end there), and a byte
// that is not UTF-8 becomes U+FFFD rather than turning the raise into a UnicodeDecodeError.
nb::object text_object(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  // nb::python_error takes over the error that is pending, so it may be constructed only after a
  // failed Python call or an explicit set.
  if (!str) throw nb::python_error();
  return nb::steal(str);
}

// The interpreter takes its own references, so the temporary str may die at the end of the
// statement. The text becomes the exception's single argument.
[[noreturn]] void raise_with(PyObject* cls, std::string_view message) {
  PyErr_SetObject(cls, text_object(message).ptr());
  throw nb::python_error();
}

nb::object optional_text(const std::optional<std::string>& text) { return text ? text_object(*text) : nb::none(); }

template <class N>
nb::object optional_number(const std::optional<N>& value) {
  // Tests whether a value is present, not what it is: a status of 0 becomes the int 0, and only an
  // absent one becomes None.
  return value ? nb::object(nb::int_(*value)) : nb::none();
}

// ProviderError carries seven attributes, set in a fixed order; a failing set is skipped.
[[noreturn]] void raise_provider_error(const std::string& message, const std::string& provider, nb::object status,
                                       nb::object endpoint, nb::object request_id, nb::object detail,
                                       nb::object raw_body, nb::object retry_after_ms) {
  nb::handle cls = exception_class("ProviderError");
  // The instance is built here, rather than left to PyErr_SetObject, because the attributes need
  // an object to be set on. PyErr_SetObject then uses an instance of the class as it is.
  nb::object instance = nb::steal(PyObject_CallOneArg(cls.ptr(), text_object(message).ptr()));
  if (!instance) throw nb::python_error();
  const std::pair<const char*, nb::object> attributes[] = {
      {"provider", text_object(provider)},           {"status", std::move(status)}, {"endpoint", std::move(endpoint)},
      {"request_id", std::move(request_id)},         {"detail", std::move(detail)}, {"raw_body", std::move(raw_body)},
      {"retry_after_ms", std::move(retry_after_ms)},
  };
  for (const auto& [name, value] : attributes) {
    // The failure must be cleared before the next Python call, which must not run with an error
    // pending. Losing one attribute is preferred to replacing the provider error.
    if (PyObject_SetAttrString(instance.ptr(), name, value.ptr()) != 0) PyErr_Clear();
  }
  PyErr_SetObject(cls.ptr(), instance.ptr());
  throw nb::python_error();
}

}  // namespace

nb::handle exception_class(std::string_view module_attribute) {
  const auto index = index_of(module_attribute);
  return index ? class_at(*index) : nb::handle();
}

void adopt_exception_classes(nb::handle module) {
  for (std::size_t i = 0; i < kExceptions.size(); ++i) {
    // A cell already filled is kept, so adopt before the first raise or lookup, or this copy goes
    // on using a class of its own. release() hands the new reference to the cell. A missing
    // attribute throws and leaves the earlier cells adopted.
    if (!g_classes[i]) g_classes[i] = nb::getattr(module, kExceptions[i].module_attribute).release().ptr();
  }
}

void raise_travik_error(const llm::TravikError& error) {
  using E = llm::TravikError;
  using K = E::Kind;
  // kind() names the payload, so each get_if below is of the kind just matched.
  switch (error.kind()) {
    // No case needs a break, since the raise helpers do not return. This kind and the next two
    // pass the payload's bare message; the others pass display().
    case K::Auth: raise_with(exception_class("AuthError").ptr(), error.get_if<E::Auth>()->message);
    case K::ContentPolicy:
      raise_with(exception_class("ContentPolicyError").ptr(), error.get_if<E::ContentPolicy>()->message);
    case K::Unsupported: raise_with(exception_class("UnsupportedError").ptr(), error.get_if<E::Unsupported>()->message);
    case K::RateLimit: raise_with(exception_class("RateLimitError").ptr(), error.display());
    case K::Timeout: raise_with(exception_class("TimeoutError").ptr(), error.display());
    case K::Validation: raise_with(exception_class("ValidationError").ptr(), error.display());
    case K::Compute: raise_with(exception_class("ComputeError").ptr(), error.display());
    case K::Media: raise_with(exception_class("MediaError").ptr(), error.display());
    // These four kinds have no class of their own and surface as the base class.
    case K::Serialization:
    case K::Request:
    case K::Completion:
    case K::Tool: raise_with(exception_class("TravikError").ptr(), error.display());
    case K::Provider: {
      const auto& provider = *error.get_if<E::Provider>();
      // This payload supplies only the provider and perhaps a status. The rest are set to None, so
      // Python code can read the same attributes whichever provider kind was raised.
      raise_provider_error(error.display(), provider.provider, optional_number(provider.status), nb::none(), nb::none(),
                           nb::none(), nb::none(), nb::none());
    }
    case K::ProviderHttp: {
      const auto& http = *error.get_if<llm::ProviderHttpError>();
      raise_provider_error(error.display(), http.provider, nb::int_(http.status), text_object(http.endpoint),
                           optional_text(http.request_id), optional_text(http.detail), text_object(http.raw_body),
                           optional_number(http.retry_after_ms));
    }
  }
  // Reached only if kind() holds a value outside the cases; it keeps the [[noreturn]] promise.
  raise_with(exception_class("TravikError").ptr(), error.display());
}

void raise_binding_error(const BindingError& error) {
  switch (error.kind) {
    // The built-in TimeoutError, not the module's class exported under the same name.
    case BindingError::Kind::Timeout: raise_with(PyExc_TimeoutError, error.text);
    case BindingError::Kind::InvalidArgument: raise_with(PyExc_ValueError, error.text);
    case BindingError::Kind::Workflow:
    case BindingError::Kind::Llm:
    case BindingError::Kind::Event:
    case BindingError::Kind::Serialization: raise_with(PyExc_RuntimeError, error.display());
  }
  raise_with(PyExc_RuntimeError, error.display());
}

void raise_runtime_error(const llm::TravikError& error) { raise_with(PyExc_RuntimeError, error.display()); }

void raise_panic(std::string_view message) {
  // Created on the first panic and kept. It is not in kExceptions, so exception_class cannot find
  // it and adopt_exception_classes does not replace it.
  static PyObject* panic_class = [] {
    PyObject* cls = PyErr_NewExceptionWithDoc("travik.PanicException",
                                              "The exception raised when native code meets a broken invariant.",
                                              PyExc_BaseException, nullptr);
    if (!cls) Py_FatalError("Failed to initialize new exception type.");
    return cls;
  }();
  raise_with(panic_class, message);
}

// Takes the name as listed in kExceptions, such as "PipelineError", not "PipelineException".
void raise_family_error(std::string_view module_attribute, std::string_view message) {
  raise_with(exception_class(module_attribute).ptr(), message);
}

// The text is passed as data, not as a format string, so a % in it stays as written.
void raise_type_error(std::string_view text) { raise_with(PyExc_TypeError, text); }
void raise_value_error(std::string_view text) { raise_with(PyExc_ValueError, text); }
void raise_runtime_error(std::string_view text) { raise_with(PyExc_RuntimeError, text); }
void raise_not_implemented(std::string_view text) { raise_with(PyExc_NotImplementedError, text); }
void raise_attribute_error(std::string_view text) { raise_with(PyExc_AttributeError, text); }
void raise_index_error(std::string_view text) { raise_with(PyExc_IndexError, text); }
void raise_import_error(std::string_view text) { raise_with(PyExc_ImportError, text); }
void raise_overflow_error(std::string_view text) { raise_with(PyExc_OverflowError, text); }
void raise_stop_async_iteration(std::string_view text) { raise_with(PyExc_StopAsyncIteration, text); }
void raise_out_of_range() { raise_overflow_error("out of range integral type conversion attempted"); }

void raise_key_error(nb::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

void raise_exception(nb::handle exception) {
  // Passing the instance with its own type keeps the same object, with its arguments and
  // attributes, instead of wrapping it in a new one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}

namespace {

// Never throws: a text that cannot be made leaves its own error set instead.
std::nullptr_t set_error(PyObject* cls, std::string_view text) {
  // Decodes as text_object does but without its throw, because a C++ exception must not leave a C
  // slot.
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (str != nullptr) {
    PyErr_SetObject(cls, str);
    // PyErr_SetObject took its own reference, so the one from the decode is dropped here.
    Py_DECREF(str);
  }
  return nullptr;
}

}  // namespace

std::nullptr_t set_type_error(std::string_view text) { return set_error(PyExc_TypeError, text); }
std::nullptr_t set_runtime_error(std::string_view text) { return set_error(PyExc_RuntimeError, text); }

}  // namespace travik::python::bridge
