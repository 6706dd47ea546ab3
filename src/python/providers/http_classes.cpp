// HttpClientConfig (transport settings as a value) and HttpClient (the base of transports written in Python).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "net/http/http_client_settings.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/base_class.h"
#include "python/bridge/classes.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

using net::http::HttpClientSettings;
using net::http::SecondsSpan;

struct PyHttpClientConfig {
  HttpClientSettings record;
};

// A timeout argument: omitted (the signature shows `...`), None (no limit) or a number of seconds.
struct TimeoutArg {
  // When true, `seconds` carries no meaning. When false, an empty `seconds` is an explicit None,
  // meaning no limit. Keeping the two apart lets a caller lift a limit instead of getting the
  // default.
  bool omitted = false;
  std::optional<double> seconds;
};

TimeoutArg timeout_arg(nb::handle value, const char* name) {
  // Ellipsis is a singleton, so comparing pointers is enough. A caller who passes `...` explicitly
  // is treated exactly like one who leaves the argument out.
  if (value.ptr() == Py_Ellipsis) return {true, std::nullopt};
  return {false, bridge::arg_opt_f64(value, name)};
}

// Turns the three cases into a duration: omitted gives the `omitted` fallback, None gives an empty
// span (no limit), and a number such as 2.5 gives a span of that many seconds.
std::optional<SecondsSpan> timeout_span(const TimeoutArg& arg, std::optional<SecondsSpan> omitted) {
  if (arg.omitted) return omitted;
  if (!arg.seconds) return std::nullopt;
  // Not every double makes a span. A number that span_from_seconds refuses becomes a ValueError
  // with its text, and is not replaced by the default.
  auto span = net::http::span_from_seconds(*arg.seconds);
  if (!span) {
    bridge::raise_value_error(span.error());
  }
  return *span;
}

// The reverse of timeout_span for the properties: an empty span reads back as None. A default
// therefore shows as its number of seconds, never as `...`.
nb::object seconds_to_py(const std::optional<SecondsSpan>& span) {
  return span ? nb::object(nb::float_(span->as_seconds())) : nb::none();
}

std::string seconds_repr(const std::optional<SecondsSpan>& span) {
  return debug_optional(span, [](const SecondsSpan& s) { return debug_float_text(s.as_seconds()); });
}

// The first line followed by `--` and a blank line is the form from which CPython takes
// `__text_signature__`; the rest becomes the visible docstring. The defaults named in the text are
// those of HttpClientSettings and have to be kept in step with it by hand.
const char* const kConfigDoc =
    "HttpClientConfig(*, request_timeout=..., connect_timeout=..., user_agent=None)\n--\n\n"
    "Settings of an HTTP transport.\n\n"
    "Timeouts are in seconds: `request_timeout` defaults to 60.0 and `connect_timeout` to 10.0; None means\n"
    "no limit. `user_agent` is sent on every request; None keeps the transport's own.";

void register_http_client_config(nb::module_& m) {
  using R = HttpClientSettings;
  bridge::RecordClass<PyHttpClientConfig> cls(m, "HttpClientConfig", kConfigDoc);
  // Defined by hand because the timeouts have three states, which a plain optional field could not
  // tell apart.
  cls.def(
      "__init__",
      [](PyHttpClientConfig* self, nb::handle request_timeout, nb::handle connect_timeout, nb::handle user_agent) {
        // All three arguments are read before any duration is made.
        const TimeoutArg request = timeout_arg(request_timeout, "request_timeout");
        // Reading both timeouts first settles which error wins: with a string as `connect_timeout`
        // and an unacceptable number as `request_timeout`, the caller is told of the wrong type,
        // because no span has been made yet.
        const TimeoutArg connect = timeout_arg(connect_timeout, "connect_timeout");
        R record;
        record.user_agent = bridge::arg_opt_str(user_agent, "user_agent");
        // The record was just default-constructed, so passing its own field as the fallback keeps
        // the HttpClientSettings default for an omitted timeout. The numbers are not repeated
        // here.
        record.request_timeout = timeout_span(request, record.request_timeout);
        record.connect_timeout = timeout_span(connect, record.connect_timeout);
        // nanobind passes `__init__` uninitialized storage, so the object must be constructed in
        // place and not assigned to. Doing it last means that an argument error leaves nothing
        // half-built.
        new (self) PyHttpClientConfig{std::move(record)};
      },
      nb::kw_only(), nb::arg("request_timeout").none() = nb::ellipsis(),
      nb::arg("connect_timeout").none() = nb::ellipsis(), nb::arg("user_agent").none() = nb::none());
  // Builds the value directly from the native settings and does not pass through `__init__`. Its
  // timeouts are empty spans, which the properties show as None.
  cls.def_static(
      "unlimited", [] { return PyHttpClientConfig{R::unlimited()}; }, nb::sig("def unlimited()"),
      "A config with no timeouts and no User-Agent.\n\n"
      "Useful for long-polling style endpoints that hold the connection open indefinitely.");
  cls.getter(
         "request_timeout", [](const R& r) { return seconds_to_py(r.request_timeout); },
         "Maximum wall-clock duration of a single request (seconds). None means unlimited.")
      .getter(
          "connect_timeout", [](const R& r) { return seconds_to_py(r.connect_timeout); },
          "Maximum duration of the connection-establishment phase (seconds). None means unlimited.")
      .cast_field<&R::user_agent>("user_agent",
                                  "User-Agent header, when set. None falls back to the transport's default User-Agent.")
      .repr([](const R& r) {
        // The repr prints the settings in force, not the arguments given, so an omitted timeout
        // appears as its default value.
        return fmt::format("HttpClientConfig(request_timeout={}, connect_timeout={}, user_agent={})",
                           seconds_repr(r.request_timeout), seconds_repr(r.connect_timeout),
                           debug_optional(r.user_agent));
      });
}

// Carries no state: the base exists so that Python classes can derive from it, and whatever a
// transport needs lives in the subclass.
struct PyHttpClient {};

// Finishes at once with a dummy value. It only gives to_python_awaitable a native coroutine to
// complete, after which the result conversion runs.
asio::awaitable<int> nothing() { co_return 0; }

// An awaitable on the caller's loop that fails with NotImplementedError(text) once awaited.
nb::object not_implemented_awaitable(const char* text) {
  // The exception comes from the result converter, not from the call, so `client.send(x)` returns
  // normally and only `await` raises. The lambda keeps the bare pointer, so `text` must outlive
  // the awaitable; both callers pass string literals.
  return bridge::to_python_awaitable(nothing(), [text](int) -> nb::object { bridge::raise_not_implemented(text); });
}

const char* const kHttpClientDoc =
    "HttpClient()\n--\n\n"
    "Base class of HTTP transports written in Python.\n\n"
    "Mirrors the library's HttpClient interface. A subclass defines both methods as coroutines:\n"
    "``send(request)`` takes a mapping with the keys \"method\", \"url\", \"headers\" and, optionally, \"body\",\n"
    "and returns a fully buffered response as a dict with \"status\" (an int), \"headers\" (a list of pairs of\n"
    "str) and \"body\" (bytes); ``send_streaming(request)`` returns an async iterator of bytes chunks.";

void register_http_client_base(nb::module_& m) {
  bridge::BaseClass<PyHttpClient> cls(m, "HttpClient", kHttpClientDoc);
  // The default ignores both the receiver and the request, so even a malformed request ends in
  // NotImplementedError and not in a TypeError about its contents.
  cls.def(
      "send", [](nb::handle, nb::handle) { return not_implemented_awaitable("subclass must override send()"); },
      nb::arg("request").none(), nb::sig("def send(self, request)"),
      "Send a request and return a fully-buffered response.\n\n"
      "Subclasses must override it; the default raises `NotImplementedError` when awaited.");
  cls.def(
      "send_streaming",
      [](nb::handle, nb::handle) { return not_implemented_awaitable("subclass must override send_streaming()"); },
      nb::arg("request").none(), nb::sig("def send_streaming(self, request)"),
      "Send a request and return a streaming response.\n\n"
      "Subclasses must override it; the default raises `NotImplementedError` when awaited.");
}

}  // namespace

void register_http_classes(nb::module_& m) {
  register_http_client_config(m);
  register_http_client_base(m);
}

}  // namespace travik::python::providers
