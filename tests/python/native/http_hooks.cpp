// Test hooks for the HTTP transport with settings no Python API reaches: a streamed GET through a client with
// the request time-out given, read to its end on the calling thread.
#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "net/http/default_http_client.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

struct StreamRead {
  std::vector<std::string> chunks;
  std::optional<std::string> error;  // the opening's or the body's failure
};

asio::awaitable<StreamRead> read_stream(std::shared_ptr<net::http::DefaultHttpClient> client, std::string url) {
  StreamRead out;
  // A named request: g++ 12 destroys a braced temporary inside a co_await expression twice.
  net::http::HttpRequest request{net::http::HttpMethod::GET, std::move(url)};
  auto opened = co_await client->send_streaming(std::move(request));
  if (!opened) {
    out.error = opened.error().display();
    co_return out;
  }
  while (auto item = co_await opened->body.next()) {
    if (!*item) {
      out.error = item->error();
      break;
    }
    out.chunks.push_back(std::move(**item));
  }
  co_return out;
}

Registrar http_hooks([](nb::module_& m) {
  // Blocks (without the interpreter lock) until the body has ended; (body bytes, error text or None).
  m.def("http_stream_get", [](const std::string& url, double request_timeout_seconds) {
    net::http::HttpClientConfig config;
    config.request_timeout = std::chrono::milliseconds(static_cast<long long>(request_timeout_seconds * 1000));
    auto client = net::http::DefaultHttpClient::with_config(config);
    if (!client) throw nb::value_error(client.error().display().c_str());
    StreamRead read;
    {
      nb::gil_scoped_release unlocked;
      read = runtime::block_on(read_stream(std::move(*client), url));
    }
    std::string body;
    for (const auto& chunk : read.chunks) body += chunk;
    nb::object error = read.error ? nb::object(nb::str(read.error->c_str())) : nb::none();
    return nb::make_tuple(nb::bytes(body.data(), body.size()), error);
  });
});

}  // namespace
}  // namespace travik::testing
