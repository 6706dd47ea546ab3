// AuthMethod (four shared members, equality with members and integers, no hash, no ordering) and
// OpenAiCompatConfig (keyword-only construction, three read-only texts, a repr without the key).
#include "python/bridge/errors.h"
#include "python/providers/openai_compat_config.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "base/debug_text.h"
#include "net/url/redacted_url.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;
using Kind = core_providers::AuthMethod::Kind;

constexpr std::array<const char*, 4> kAuthNames = {"Bearer", "ApiKeyHeader", "AzureApiKey", "KeyPrefix"};

const char* const kAuthMethodDoc =
    "How to send the API key for an OpenAI-compatible provider.\n\n"
    "- Bearer: header ``Authorization: Bearer <key>``\n"
    "- ApiKeyHeader: a custom header named by ``api_key_header``, the key as its value\n"
    "- AzureApiKey: header ``api-key: <key>``\n"
    "- KeyPrefix: header ``Authorization: Key <key>``";

const char* const kCompatConfigDoc =
    "OpenAiCompatConfig(*, provider_name, base_url, api_key, default_model, auth_method=None, "
    "api_key_header=None, extra_headers=None, query_params=None, supports_model_listing=False)\n--\n\n"
    "Configuration for a generic OpenAI-compatible provider.\n\n"
    "Example::\n\n"
    "    from travik import OpenAiCompatConfig, OpenAiCompatProvider, AuthMethod\n\n"
    "    config = OpenAiCompatConfig(\n"
    "        provider_name=\"local\",\n"
    "        base_url=\"http://localhost:8000/v1\",\n"
    "        api_key=\"\",\n"
    "        default_model=\"llama-3.1-8b\",\n"
    "        auth_method=AuthMethod.Bearer,\n"
    "    )\n"
    "    provider = OpenAiCompatProvider(config=config)";

// Accepts anything CPython treats as a sequence, which includes classes with `__getitem__`, and
// otherwise asks collections.abc.Sequence, which also knows classes registered with it. A dict
// passes neither test.
bool is_sequence(nb::handle value) {
  if (PySequence_Check(value.ptr())) return true;
  // Looked up once and kept behind a pointer that is never deleted, so no destructor tries to
  // release a Python reference at process exit, when the interpreter may already be gone.
  static nb::object* abc_sequence = new nb::object(nb::module_::import_("collections.abc").attr("Sequence"));
  const int is_instance = PyObject_IsInstance(value.ptr(), abc_sequence->ptr());
  // PyObject_IsInstance returns -1 with an exception set when the check itself fails; that
  // exception is passed on and not taken for a plain "no".
  if (is_instance < 0) throw nb::python_error();
  return is_instance == 1;
}

// A sequence (never a str) of 2-tuples of str; None gives an empty list. Order and duplicates stay.
net::http::HeaderPairs pair_list_arg(nb::handle value, const char* name) {
  net::http::HeaderPairs pairs;
  if (value.is_none()) return pairs;
  // A str is itself a sequence and would pass the next check, so it is refused first with its own
  // message. Bytes do get through, but their items are ints and fail the tuple test in the loop.
  if (PyUnicode_Check(value.ptr())) bridge::raise_argument_error(name, "Can't extract `str` to `Vec`");
  if (!is_sequence(value)) bridge::raise_not_instance(value, "Sequence", name);
  nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  // PyIter_Next returns a new reference, which `item` takes over so that it is released even when
  // a check below throws.
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(raw);
    // A two-item list is refused as well: ["a", "b"] is not a tuple. Subclasses of tuple pass.
    if (!PyTuple_Check(item.ptr())) {
      bridge::raise_argument_error(
          name, fmt::format("'{}' object cannot be converted to 'PyTuple'", Py_TYPE(item.ptr())->tp_name));
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(item.ptr());
    // Checked before items 0 and 1 are read, because PyTuple_GET_ITEM does no bounds checking.
    // ("a",) is reported as length 1 and ("a", "b", "c") as length 3.
    if (size != 2) {
      bridge::raise_argument_error(name, fmt::format("expected tuple of length 2, but got tuple of length {}", size));
    }
    // The value is checked before the name, so that with both wrong it is the one reported on every compiler
    // (the order a call's arguments are evaluated in is the compiler's choice).
    std::string pair_value = bridge::arg_str(PyTuple_GET_ITEM(item.ptr(), 1), name);
    std::string pair_name = bridge::arg_str(PyTuple_GET_ITEM(item.ptr(), 0), name);
    // Appended and never merged, so [("a", "1"), ("a", "2")] gives two entries in that order.
    pairs.emplace_back(std::move(pair_name), std::move(pair_value));
  }
  // PyIter_Next returns null both at the end and when the iterator raises. Without this check, an
  // iterator failing halfway would pass for a shorter list.
  if (PyErr_Occurred()) throw nb::python_error();
  return pairs;
}

// A Python bool, or a NumPy boolean scalar read through its truth value; an int is refused.
bool flag_arg(nb::handle value, const char* name) {
  // Settles the usual case first; the type inspection below runs only for values that are not
  // Python bools.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  nb::object module = nb::getattr(type, "__module__", nb::none());
  const std::string type_name = Py_TYPE(value.ptr())->tp_name;
  // The NumPy type is recognised by its module and name, so NumPy need not be imported or even
  // installed. Both spellings, `bool_` and `bool`, are accepted with and without the module
  // prefix.
  if (nb::isinstance<nb::str>(module) && nb::cast<std::string>(module) == "numpy" &&
      (type_name == "numpy.bool_" || type_name == "numpy.bool" || type_name == "bool_" || type_name == "bool")) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  // Everything else goes to arg_bool, which produces the error under the argument's own name.
  return bridge::arg_bool(value, name);
}

void register_auth_method(nb::module_& m) {
  bridge::EnumClass<&PyAuthMethod::kind> cls(m, "AuthMethod", kAuthMethodDoc, kAuthNames);
  cls.def_repr_and_str().def_int();
  // Equal to a member of the same position or to that integer; anything else is NotImplemented, so Python
  // falls back to identity.
  auto compare = [](nb::handle self, nb::handle other) -> std::optional<bool> {
    if (!nb::isinstance<PyAuthMethod>(self)) return std::nullopt;
    const long long position = static_cast<long long>(nb::inst_ptr<PyAuthMethod>(self)->kind);
    if (nb::isinstance<PyAuthMethod>(other))
      return static_cast<long long>(nb::inst_ptr<PyAuthMethod>(other)->kind) == position;
    // Goes through `__index__`, so integer-like objects compare as well, and True counts as 1. A
    // float or a str has no `__index__` and raises, which is cleared below and answered with "no
    // opinion".
    PyObject* index = PyNumber_Index(other.ptr());
    if (!index) {
      // The failed conversion only means that `other` is not comparable. Left set, the exception
      // would surface although the method returns a normal value.
      PyErr_Clear();
      return std::nullopt;
    }
    nb::object number = nb::steal(index);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is both a legal integer and the error signal, so it counts as a failure only when an
    // exception is set. A number beyond 64 bits, such as 2**70, sets `overflow` instead and ends
    // in NotImplemented.
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return value == position;
  };
  cls.def(
      "__eq__",
      [compare](nb::handle self, nb::handle other) -> nb::object {
        auto equal = compare(self, other);
        // nb::borrow adds a reference to the shared NotImplemented object, which the returned
        // nb::object later gives up.
        return equal ? nb::object(nb::bool_(*equal)) : nb::borrow(Py_NotImplemented);
      },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [compare](nb::handle self, nb::handle other) -> nb::object {
        // Shares `compare` with `__eq__` and negates only a definite answer. An empty result must
        // remain NotImplemented, because turning it into True here would take away the other
        // operand's chance to answer.
        auto equal = compare(self, other);
        return equal ? nb::object(nb::bool_(!*equal)) : nb::borrow(Py_NotImplemented);
      },
      nb::arg("other").none());
  // Python code cannot construct an AuthMethod; the usable values are the members added at the end
  // of this function.
  cls.def_no_hash().refuse_construction();
  bridge::finish_class(cls);
  // Comes after finish_class, so the members are created on the completed class.
  cls.add_members();
}

void register_config(nb::module_& m) {
  bridge::RecordClass<PyOpenAiCompatConfig> cls(m, "OpenAiCompatConfig", kCompatConfigDoc);
  cls.def(
      "__init__",
      [](PyOpenAiCompatConfig* self, nb::handle provider_name, nb::handle base_url, nb::handle api_key,
         nb::handle default_model, nb::handle auth_method, nb::handle api_key_header, nb::handle extra_headers,
         nb::handle query_params, nb::handle supports_model_listing) {
        // The record is filled as a local, in argument order, so the first wrong argument is the
        // one reported and nothing is constructed in `self` until every check has passed.
        core_providers::OpenAiCompatConfig record;
        record.provider_name = bridge::arg_str(provider_name, "provider_name");
        record.base_url = bridge::arg_str(base_url, "base_url");
        record.api_key = bridge::arg_str(api_key, "api_key");
        record.default_model = bridge::arg_str(default_model, "default_model");
        // None and an omitted `auth_method` both mean Bearer; anything else must be an AuthMethod
        // member. A plain integer is not accepted here, although members compare equal to
        // integers.
        Kind kind = Kind::Bearer;
        if (!auth_method.is_none()) kind = bridge::arg_instance<PyAuthMethod>(auth_method, "auth_method").kind;
        std::optional<std::string> header_name = bridge::arg_opt_str(api_key_header, "api_key_header");
        record.extra_headers = pair_list_arg(extra_headers, "extra_headers");
        record.query_params = pair_list_arg(query_params, "query_params");
        record.supports_model_listing = flag_arg(supports_model_listing, "supports_model_listing");
        // Kind and header name can only be judged together, so this waits until each argument has
        // been read. AuthMethod.ApiKeyHeader without `api_key_header` gives no method and becomes
        // the ValueError below.
        auto method = core_providers::AuthMethod::of_kind(kind, std::move(header_name));
        if (!method) bridge::raise_value_error("AuthMethod.ApiKeyHeader requires api_key_header to be set");
        record.auth_method = std::move(*method);
        // Refused here rather than at the first request: a header that cannot travel is a caller's mistake.
        if (auto fault = core_providers::header_fault(record)) bridge::raise_value_error(*fault);
        // Constructs the object in the uninitialized storage nanobind supplies, as the last step
        // after all checks.
        new (self) PyOpenAiCompatConfig{std::move(record)};
      },
      nb::kw_only(), nb::arg("provider_name").none(), nb::arg("base_url").none(), nb::arg("api_key").none(),
      nb::arg("default_model").none(), nb::arg("auth_method").none() = nb::none(),
      nb::arg("api_key_header").none() = nb::none(), nb::arg("extra_headers").none() = nb::none(),
      nb::arg("query_params").none() = nb::none(), nb::arg("supports_model_listing").none() = false);
  using R = core_providers::OpenAiCompatConfig;
  // Three of the nine arguments become properties. The key, auth method, extra headers, query
  // parameters and listing flag can be set but not read back from Python.
  cls.field<&R::provider_name>("provider_name")
      .field<&R::base_url>("base_url")
      .field<&R::default_model>("default_model")
      .repr([](const R& r) {
        // The base URL goes through redacted_url here, while the `base_url` property returns the
        // stored text, so the two can differ.
        return fmt::format("OpenAiCompatConfig(provider_name={}, base_url={}, default_model={})",
                           debug_quoted(r.provider_name), debug_quoted(net::url::redacted_url(r.base_url)),
                           debug_quoted(r.default_model));
      });
}

}  // namespace

// Returns the record by value, so callers may move from the result while the Python object keeps
// its own.
core_providers::OpenAiCompatConfig openai_compat_config_arg(nb::handle value, const char* name) {
  return bridge::arg_instance<PyOpenAiCompatConfig>(value, name).record;
}

// nb::cast finds the Python class by the C++ type, so register_openai_compat_config must have run
// before this is called.
nb::object make_openai_compat_config(core_providers::OpenAiCompatConfig record) {
  return nb::cast(PyOpenAiCompatConfig{std::move(record)});
}

void register_openai_compat_config(nb::module_& m) {
  register_auth_method(m);
  register_config(m);
}

}  // namespace travik::python::providers
