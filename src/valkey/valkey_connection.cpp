/*
 * Opens a TCP or local-socket connection and runs pipelined requests over it. open() connects
 * under a time limit, wraps the socket, then sends AUTH and SELECT through the same request() that
 * callers use. request() encodes all commands into one string and races exchange() against the
 * response timer; exchange() writes the string and reads until it has counted one reply per
 * command. Replies are matched by order alone, so after a failed or timed-out request the
 * connection must not be used again: late replies would be taken for those of the next request.
 */
#include "valkey/valkey_connection.h"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <unistd.h>

#include <optional>
#include <variant>

#include "base/runtime/runtime.h"

namespace travik::valkey {
namespace {

using namespace asio::experimental::awaitable_operators;
using Generic = asio::generic::stream_protocol;

constexpr const char* kTimedOut = "connection timed out";

// The operation's result, or none when `limit` passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator cancels the loser and also waits for it to finish, so whatever the operation
  // refers to is no longer in use when this returns. Index 0 is the operation, index 1 the timer.
  auto winner = co_await (std::move(operation) || timer.async_wait(runtime::use_tuple));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::nullopt;
}

asio::awaitable<Result<Generic::socket, std::string>> connect(const ValkeyAddress& address) {
  auto executor = co_await asio::this_coro::executor;
  if (!address.socket_path.empty()) {
    asio::local::stream_protocol::socket socket(executor);
    auto [ec] =
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(address.socket_path), runtime::use_tuple);
    if (ec) co_return fail(ec.message());
    Generic::socket generic(executor);
    // release() gives up the descriptor, so the typed socket no longer closes it and generic
    // becomes its only owner.
    generic.assign(Generic(AF_UNIX, 0), socket.release());
    co_return std::move(generic);
  }
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(address.host, std::to_string(address.port), runtime::use_tuple);
  if (resolve_ec) co_return fail(resolve_ec.message());
  asio::ip::tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, runtime::use_tuple);
  if (connect_ec) co_return fail(connect_ec.message());
  // A connection without this option still works, only small writes may be delayed, so a failure
  // here doesn't fail the connect.
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The resolver may return both IPv4 and IPv6 addresses; the family must be that of the endpoint
  // that accepted.
  const int family = endpoint.protocol().family();
  Generic::socket generic(executor);
  generic.assign(Generic(family, IPPROTO_TCP), socket.release());
  co_return std::move(generic);
}

}  // namespace

struct ValkeyConnection::Socket {
  Generic::socket socket;
};

ValkeyConnection::ValkeyConnection(std::unique_ptr<Socket> socket, std::chrono::milliseconds response_timeout)
    : socket_(std::move(socket)), response_timeout_(response_timeout) {}

// Defined here, where Socket is a complete type, because unique_ptr needs that to delete it.
ValkeyConnection::~ValkeyConnection() = default;

// The socket object still remembers the descriptor number after this. Its destructor would close
// that number again, which may by then belong to another file.
void ValkeyConnection::close_inherited_socket() noexcept { ::close(socket_->socket.native_handle()); }

asio::awaitable<Result<std::unique_ptr<ValkeyConnection>, std::string>> ValkeyConnection::open(
    const ValkeyAddress& address, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds response_timeout) {
  // Two layers come back: an empty optional means the limit passed, an error inside it means the
  // connect failed. connect_timeout covers resolving and connecting; the handshake below is timed
  // by response_timeout, through request().
  auto connected = co_await within(connect(address), connect_timeout);
  if (!connected) co_return fail(std::string(kTimedOut));
  if (!*connected) co_return fail(std::move(connected->error()));
  std::unique_ptr<ValkeyConnection> connection(
      new ValkeyConnection(std::make_unique<Socket>(Socket{std::move(**connected)}), response_timeout));

  std::vector<Command> handshake;
  // AUTH goes before SELECT because a server that wants a password refuses other commands until
  // then. Without a user the one-argument form is sent; a user without a password sends no AUTH.
  // Database 0 is where a new connection starts, so it needs no SELECT.
  if (address.password) {
    Command auth{"AUTH"};
    if (address.user) auth.push_back(*address.user);
    auth.push_back(*address.password);
    handshake.push_back(std::move(auth));
  }
  if (address.database != 0) handshake.push_back({"SELECT", std::to_string(address.database)});
  if (!handshake.empty()) {
    auto replies = co_await connection->request(handshake);
    if (!replies) co_return fail(std::move(replies.error()));
    // request() succeeds even when the server refuses a command, so each reply must be checked
    // here.
    for (const RespValue& reply : *replies) {
      if (reply.is_error()) co_return fail(reply.text);
    }
  }
  co_return connection;
}

asio::awaitable<Result<std::vector<RespValue>, std::string>> ValkeyConnection::request(
    const std::vector<Command>& commands) {
  std::string bytes;
  for (const Command& command : commands) append_command(bytes, command);
  auto replies = co_await within(exchange(std::move(bytes), commands.size()), response_timeout_);
  if (!replies) co_return fail(std::string("response timed out"));
  co_return std::move(*replies);
}

// bytes is taken by value so that it lives in the coroutine frame until the write has finished.
asio::awaitable<Result<std::vector<RespValue>, std::string>> ValkeyConnection::exchange(std::string bytes,
                                                                                        std::size_t count) {
  auto [write_ec, written] = co_await asio::async_write(socket_->socket, asio::buffer(bytes), runtime::use_tuple);
  if (write_ec) co_return fail(write_ec.message());
  std::vector<RespValue> replies;
  replies.reserve(count);
  char chunk[16384];
  while (replies.size() < count) {
    // Buffered replies are taken before the next read, since one chunk may hold several. If both
    // replies of a two-command request came together, reading first would wait for bytes that
    // never come.
    auto next = reader_.next();
    if (!next) co_return fail(std::move(next.error()));
    if (*next) {
      replies.push_back(std::move(**next));
      continue;
    }
    auto [read_ec, n] = co_await socket_->socket.async_read_some(asio::buffer(chunk), runtime::use_tuple);
    // A server that closes early also ends up here, as end of file, and the replies gathered so
    // far are dropped.
    if (read_ec) co_return fail(read_ec.message());
    reader_.feed(std::string_view(chunk, n));
  }
  co_return replies;
}

}  // namespace travik::valkey
