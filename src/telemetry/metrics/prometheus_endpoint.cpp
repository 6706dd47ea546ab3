// The scrape listener: accept, read the request head, answer with the rendered metrics, close.
#include "telemetry/metrics/prometheus_endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/runtime/runtime.h"
#include "telemetry/metrics/metrics.h"

namespace travik::telemetry {
namespace {

using asio::ip::tcp;

// Opens a listener on the library's runtime and answers each complete request head with the
// current metrics. install_prometheus_exporter() opens, binds and listens before it returns, then
// installs a new recorder and only then starts serve(), which accepts in a loop and spawns one
// detached answer() per connection. The coroutines hold shared pointers to the acceptor and
// recorder they use, so these outlive the call that made them.
std::string os_reason(const asio::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

asio::awaitable<void> answer(tcp::socket socket, std::shared_ptr<metrics::Recorder> recorder) {
  asio::streambuf head(64 * 1024);  // a head larger than this is not a scrape
  auto [ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", runtime::use_tuple);
  // A read error, or a head whose blank line does not come within 64 KiB, ends here without an
  // answer; the socket closes when the coroutine's frame goes.
  if (ec) co_return;
  const std::string body = recorder->render();
  // asio::buffer only refers to this string, so it must be a local that lives across the co_await
  // below.
  const std::string response = fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; version=0.0.4\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
      body.size(), body);
  co_await asio::async_write(socket, asio::buffer(response), runtime::use_tuple);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<metrics::Recorder> recorder) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(runtime::use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), answer(std::move(socket), recorder), asio::detached);
  }
}

}  // namespace

Result<void, std::string> install_prometheus_exporter(std::uint16_t port, std::optional<std::string> address) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(address.value_or("127.0.0.1"), ec);
  if (ec) return std::unexpected("failed to create HTTP listener: invalid address: " + address.value_or(""));
  auto acceptor = std::make_shared<tcp::acceptor>(runtime::executor());
  const tcp::endpoint endpoint(ip, port);
  acceptor->open(endpoint.protocol(), ec);
  // Errors chain through `ec`: the first failing step skips the rest and its reason is reported.
  // The option must be set before bind to affect it.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("failed to create HTTP listener: " + os_reason(ec));

  // The recorder is installed only once the port is bound, so a bind failure leaves the process
  // without one and a later call can still succeed.
  auto recorder = std::make_shared<metrics::Recorder>();
  if (!metrics::install_recorder(recorder)) {
    acceptor->close(ec);  // a listener whose recorder was refused does not stay up
    return std::unexpected(
        "failed to install exporter as global recorder: attempted to set a recorder after the metrics system was "
        "already initialized");
  }
  asio::co_spawn(acceptor->get_executor(), serve(acceptor, recorder), asio::detached);
  return {};
}

}  // namespace travik::telemetry
