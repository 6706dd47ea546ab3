#include "valkey/connection_manager.h"

#include "base/runtime/channel.h"
#include "valkey/valkey_connection.h"

namespace travik::valkey {

// A semaphore of one permit: a request holds the turn while its value sits in the channel.
struct ConnectionManager::Turns {
  runtime::Channel<bool> slot{runtime::executor(), 1};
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
    : address_(std::move(address)), settings_(settings), turns_(std::make_unique<Turns>()) {}

ConnectionManager::~ConnectionManager() = default;

asio::awaitable<Result<std::shared_ptr<ConnectionManager>, std::string>> ConnectionManager::connect(
    ValkeyAddress address, ConnectionSettings settings) {
  std::shared_ptr<ConnectionManager> manager(new ConnectionManager(std::move(address), settings));
  auto delay = settings.first_retry_delay;
  for (int attempt = 1;; ++attempt) {
    auto opened =
        co_await ValkeyConnection::open(manager->address_, settings.connect_timeout, settings.response_timeout);
    if (opened) {
      manager->connection_ = std::move(*opened);
      co_return manager;
    }
    if (attempt >= settings.first_connect_attempts) co_return fail(std::move(opened.error()));
    if (!co_await runtime::sleep_for(delay)) co_return fail(std::move(opened.error()));
    delay *= 2;
  }
}

asio::awaitable<Result<std::vector<RespValue>, std::string>> ConnectionManager::request(std::vector<Command> commands) {
  auto [wait_ec] = co_await turns_->slot.async_send(asio::error_code{}, true, runtime::use_tuple);
  if (wait_ec) co_return fail(wait_ec.message());
  TurnHold hold(turns_->slot, connection_);
  if (!connection_) {
    auto opened = co_await ValkeyConnection::open(address_, settings_.connect_timeout, settings_.response_timeout);
    if (!opened) {
      hold.finished();
      co_return fail(std::move(opened.error()));
    }
    connection_ = std::move(*opened);
  }
  auto replies = co_await connection_->request(commands);
  if (replies) hold.finished();  // a failed exchange leaves the connection unusable: the hold drops it
  co_return replies;
}

}  // namespace travik::valkey
