#include "valkey/connection_manager.h"

#include <mutex>

#include "base/runtime/channel.h"
#include "base/runtime/fork_guard.h"
#include "valkey/valkey_connection.h"

namespace travik::valkey {

// What one process holds of the manager. The turns are a semaphore of one permit: a request holds the turn while
// its value sits in the channel.
struct ConnectionManager::Session {
  const std::uint64_t generation = runtime::fork_generation();
  runtime::Channel<bool> slot{runtime::executor(), 1};
  std::unique_ptr<ValkeyConnection> connection;  // touched only by the request holding the turn
};

namespace {

// Gives the turn back and, unless the exchange finished, drops the connection: a request abandoned
// half-way (cancelled, thrown) leaves replies on the wire that would answer the next request.
class TurnHold {
 public:
  TurnHold(runtime::Channel<bool>& slot, std::unique_ptr<ValkeyConnection>& connection)
      : slot_(slot), connection_(connection) {}
  ~TurnHold() {
    if (!finished_) connection_.reset();
    slot_.try_receive([](asio::error_code, bool) {});
  }
  void finished() { finished_ = true; }

 private:
  runtime::Channel<bool>& slot_;
  std::unique_ptr<ValkeyConnection>& connection_;
  bool finished_ = false;
};

}  // namespace

ConnectionManager::ConnectionManager(ValkeyAddress address, ConnectionSettings settings)
    : address_(std::move(address)), settings_(settings), session_(new Session) {}

ConnectionManager::~ConnectionManager() {
  Session* session = session_.load(std::memory_order_acquire);
  if (!runtime::forked_since(session->generation)) delete session;  // a parent's session is left as it is
}

ConnectionManager::Session& ConnectionManager::session() {
  Session* session = session_.load(std::memory_order_acquire);
  if (!runtime::forked_since(session->generation)) [[likely]]
    return *session;
  return renew_session();
}

// In a forked child: the parent's turn may be held by a request whose thread is not here, and its connection is
// the parent's socket on the parent's reactor. Both are left untouched (closing the socket through its reactor
// would unwatch it in the parent too); only this process's copy of the descriptor is closed.
ConnectionManager::Session& ConnectionManager::renew_session() {
  std::lock_guard lock(runtime::fork_renewal_mutex());
  Session* session = session_.load(std::memory_order_acquire);
  if (!runtime::forked_since(session->generation)) return *session;
  if (session->connection) session->connection->close_inherited_socket();
  session_.store(new Session, std::memory_order_release);
  return *session_.load(std::memory_order_relaxed);
}

asio::awaitable<Result<std::shared_ptr<ConnectionManager>, std::string>> ConnectionManager::connect(
    ValkeyAddress address, ConnectionSettings settings) {
  std::shared_ptr<ConnectionManager> manager(new ConnectionManager(std::move(address), settings));
  auto delay = settings.first_retry_delay;
  for (int attempt = 1;; ++attempt) {
    auto opened =
        co_await ValkeyConnection::open(manager->address_, settings.connect_timeout, settings.response_timeout);
    if (opened) {
      manager->session().connection = std::move(*opened);
      co_return manager;
    }
    if (attempt >= settings.first_connect_attempts) co_return fail(std::move(opened.error()));
    if (!co_await runtime::sleep_for(delay)) co_return fail(std::move(opened.error()));
    delay *= 2;
  }
}

asio::awaitable<Result<std::vector<RespValue>, std::string>> ConnectionManager::request(std::vector<Command> commands) {
  Session& session = this->session();
  auto [wait_ec] = co_await session.slot.async_send(asio::error_code{}, true, runtime::use_tuple);
  if (wait_ec) co_return fail(wait_ec.message());
  TurnHold hold(session.slot, session.connection);
  if (!session.connection) {
    auto opened = co_await ValkeyConnection::open(address_, settings_.connect_timeout, settings_.response_timeout);
    if (!opened) {
      hold.finished();
      co_return fail(std::move(opened.error()));
    }
    session.connection = std::move(*opened);
  }
  auto replies = co_await session.connection->request(commands);
  if (replies) hold.finished();  // a failed exchange leaves the connection unusable: the hold drops it
  co_return replies;
}

}  // namespace travik::valkey
