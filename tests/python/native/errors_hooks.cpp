// Hooks that raise library errors through the error mapping, so pytest can check every road.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "llm/error.h"
#include "python/bridge/errors.h"
#include "testing_registry.h"

namespace nb = nanobind;
using travik::llm::CompletionErrorKind;
using travik::llm::ComputeErrorKind;
using travik::llm::MediaErrorKind;
using travik::llm::ProviderHttpError;
using travik::llm::TravikError;
using travik::python::bridge::BindingError;

namespace {

// Picks the library error by `kind`, testing the names in turn. `message` is usually the error's
// text, but "rate_limit" and "timeout" parse it as a decimal number, and "no_content",
// "job_cancelled" and "media_too_large" ignore it.
TravikError make_error(const std::string& kind, const std::string& message) {
  if (kind == "auth") return TravikError::auth(message);
  // An empty message gives an error without a number, while "1500" gives one holding 1500.
  if (kind == "rate_limit")
    return TravikError::rate_limit(message.empty() ? std::nullopt : std::optional(std::stoull(message)));
  // Needs digits: unlike "rate_limit" there is no empty case, so std::stoull throws
  // std::invalid_argument on "" and no library error is made.
  if (kind == "timeout") return TravikError::timeout(std::stoull(message));
  if (kind == "provider") return TravikError::provider("acme", message);
  if (kind == "provider_status") return TravikError::provider("acme", message, 418);
  if (kind == "provider_http") {
    ProviderHttpError r;
    r.provider = "openai";
    r.status = 503;
    r.endpoint = "https://api.example/v1/chat/completions";
    r.raw_body = message;
    r.retry_after_ms = 2000;
    return TravikError::provider_http(std::move(r));
  }
  if (kind == "validation") return TravikError::validation(message, "subject");
  if (kind == "content_policy") return TravikError::content_policy(message);
  if (kind == "unsupported") return TravikError::unsupported(message);
  if (kind == "serialization") return TravikError::serialization(message);
  if (kind == "request") return TravikError::request(message);
  if (kind == "request_latin1") {  // each character below U+0100 becomes one byte, so tests can send bytes
    std::string bytes;             // that are not UTF-8 through a Python str
    for (std::size_t i = 0; i < message.size(); ++i) {
      // The unsigned cast matters where char is signed: 0xC3 would be negative there, pass the
      // ASCII test below and be copied undecoded. Example: U+00E9 arrives as C3 A9; (0xC3 & 0x03)
      // << 6 is 0xC0, 0xA9 & 0x3F is 0x29, and together they give the single byte 0xE9. The `++i`
      // consumes the second byte, so characters from U+0100 up must not be passed.
      auto lead = static_cast<unsigned char>(message[i]);
      if (lead < 0x80) bytes += message[i];
      else bytes += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(message[++i]) & 0x3F));
    }
    return TravikError::request(bytes);
  }
  if (kind == "no_content") return TravikError::completion(CompletionErrorKind::no_content());
  if (kind == "job_cancelled") return TravikError::compute(ComputeErrorKind::cancelled());
  if (kind == "media_too_large") return TravikError::media(MediaErrorKind::too_large(10, 5));
  // Reached by "tool" and by any name not matched above, so a misspelt kind yields a tool error
  // instead of a failure.
  return TravikError::tool(message);
}

// Unmatched kinds, "serialization" among them, end in the last return.
BindingError make_binding_error(const std::string& kind, const std::string& text) {
  if (kind == "workflow") return BindingError::workflow(text);
  if (kind == "llm") return BindingError::llm(text);
  if (kind == "timeout") return BindingError::timeout(text);
  if (kind == "invalid_argument") return BindingError::invalid_argument(text);
  if (kind == "event") return BindingError::event(text);
  return BindingError::serialization(text);
}

travik::testing::Registrar errors_registrar([](nb::module_& m) {
  // Comes before the definitions, so if importing `travik` fails, none of these hooks is defined.
  travik::python::bridge::adopt_exception_classes(nb::module_::import_("travik"));
  m.def("raise_travik_error", [](const std::string& kind, const std::string& message) {
    travik::python::bridge::raise_travik_error(make_error(kind, message));
  });
  // Takes the same kinds as `raise_travik_error` but converts to a BindingError first, so a test
  // can compare both roads for one error.
  m.def("raise_via_binding_error", [](const std::string& kind, const std::string& message) {
    travik::python::bridge::raise_binding_error(BindingError::from_travik_error(make_error(kind, message)));
  });
  m.def("raise_binding_error", [](const std::string& kind, const std::string& text) {
    travik::python::bridge::raise_binding_error(make_binding_error(kind, text));
  });
  // Raises nothing for the error built: returns its display text, then its debug text.
  m.def("binding_error_texts", [](const std::string& kind, const std::string& text) {
    auto e = make_binding_error(kind, text);
    return nb::make_tuple(e.display(), e.debug());
  });
});

}  // namespace
