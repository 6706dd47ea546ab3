#pragma once
// RoleProviderDefaults: the defaults of one media role (speech, music, images, ...), applied to a request just
// before a custom provider sees it: `base.before_request` sees the request's JSON form under the role's fixed
// method name and the request is read back from it, then the typed hook `before` sees the request itself.
//
// A template over the request record and the method name, because the media records sit a floor above this
// one: compute/role_defaults.h names the nine roles. Records are plain values sharing their hooks; apply() only
// reads the record, so one record serves any number of concurrent calls. An empty record changes nothing,
// never builds JSON and, when the caller checks empty() first, costs no coroutine frame.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/json/record.h"
#include "llm/custom/provider_defaults.h"
#include "llm/error.h"

namespace travik::llm::custom {

// A method name as a template argument.
template <std::size_t N>
struct MethodName {
  char text[N]{};
  constexpr MethodName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Runs `base`'s before_request on the JSON form of `request` under `method` and reads the request back from what
// the hook left. Errors: Serialization with the writer's or reader's message, or the hook's own error; `request`
// is then unchanged.
template <class Request>
asio::awaitable<LlmResult<void>> round_trip_before_request(const BaseProviderDefaults& base, std::string_view method,
                                                           Request& request) {
  Json body;
  if (auto written = json::to_json_value(request, body); !written) {
    co_return fail(TravikError::serialization(written.error().display()));
  }
  if (auto hooked = co_await base.apply(method, body); !hooked) co_return hooked;
  auto read_back = json::from_json_value<Request>(body);
  if (!read_back) co_return fail(TravikError::serialization(read_back.error().display()));
  request = std::move(*read_back);
  co_return LlmResult<void>{};
}

template <class Request, MethodName Method>
struct RoleProviderDefaults {
  using RequestType = Request;
  // The name under which before_request sees this role's requests, whichever operation carries them.
  static constexpr std::string_view kMethodName = Method.view();

  BaseProviderDefaults base;
  std::shared_ptr<const TypedBeforeHook<Request>> before;  // none by default

  bool empty() const { return !base.before_request && !before; }

  // Adjusts `request` in place: before_request on its JSON form (read back as the new request), then `before`.
  // Errors: a hook's own error, unchanged; Serialization when the JSON form cannot be written or read back.
  // Either way the caller must drop the request.
  [[nodiscard]] asio::awaitable<LlmResult<void>> apply(Request& request) const {
    if (base.before_request) {
      if (auto hooked = co_await round_trip_before_request(base, kMethodName, request); !hooked) co_return hooked;
    }
    if (before) {
      const auto hook = before;  // kept alive across the wait
      if (auto hooked = co_await (*hook)(request); !hooked) co_return hooked;
    }
    co_return LlmResult<void>{};
  }
};

}  // namespace travik::llm::custom
