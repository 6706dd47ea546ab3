// ValkeyCheckpointStore: checkpoint encoding around the shared Valkey client.

#include "persist/valkey_checkpoint_store.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/diag/diagnostics.h"
#include "valkey/connection_manager.h"

namespace travik::persist {
namespace {

using valkey::Command;
using valkey::ConnectionManager;
using valkey::RespValue;

constexpr const char* kTarget = "travik_persist::valkey";
constexpr std::size_t kScanCount = 100;
constexpr std::size_t kGetBatch = 100;  // GETs written together while listing; replies still read one by one

// Every failure text in this file is built here as description, " - ", kind; for example "Redis
// URL did not parse" and "InvalidClientConfig" give "Redis URL did not parse -
// InvalidClientConfig".
PersistError client_error(std::string_view description, std::string_view kind) {
  return PersistError::redis(std::string(description).append(" - ").append(kind));
}

// The URL parser's refusals. An address that names no host to connect to (0.0.0.0, ::) is refused too.
PersistError url_error(std::string text) {
  // Only this exact text is replaced; every other refusal passes through with the parser's own
  // wording.
  if (text == "URL provided is not a redis URL") text = "Redis URL did not parse";
  return client_error(text, "InvalidClientConfig");
}

// A reply that is no error: the values; otherwise the Redis error for the first error reply.
PersistResult<std::vector<RespValue>> checked(Result<std::vector<RespValue>, std::string> replies) {
  // A failed request has no replies to look at, so its text becomes an IoError before the loop
  // touches the vector.
  if (!replies) return std::unexpected(client_error(replies.error(), "IoError"));
  for (const RespValue& reply : *replies) {
    // One error reply fails the whole batch, even when the other replies are good; the values that
    // did arrive are dropped.
    if (reply.is_error()) return std::unexpected(client_error(reply.text, "ResponseError"));
  }
  return std::move(*replies);
}

PersistError unexpected_reply(std::string_view what) {
  return client_error(std::string("Response was of incompatible type: ").append(what), "TypeError");
}

// Single point through which the operations below reach the server. Because error replies are
// already turned into a PersistError here, callers only have to check that the reply has the type
// they expect.
asio::awaitable<PersistResult<std::vector<RespValue>>> send(const std::shared_ptr<ConnectionManager>& connection,
                                                            std::vector<Command> commands) {
  co_return checked(co_await connection->request(std::move(commands)));
}

// Every key under the prefix, each once, in the order SCAN first reports it.
asio::awaitable<PersistResult<std::vector<std::string>>> scan_keys(std::shared_ptr<ConnectionManager> connection) {
  // The same prefix that key_for puts in front of a run id, so the scan finds what save_on wrote
  // and passes over other keys on the server.
  const std::string pattern = std::string(kCheckpointKeyPrefix) + "*";
  std::vector<std::string> keys;
  // SCAN may return the same key more than once during one iteration. The set filters repeats
  // while the vector keeps the order of first sight.
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  // The test comes last because cursor "0" both starts a scan and marks its end; testing first
  // would leave the loop before any SCAN was sent. A page may hold no keys and still carry a
  // non-zero cursor, so an empty page does not end the scan.
  do {
    // COUNT is only a hint to the server about work per call, so the code below accepts pages of
    // any length.
    std::vector<Command> scan{Command{"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(kScanCount)}};
    auto replies = co_await send(connection, std::move(scan));
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    const RespValue& reply = replies->front();
    // The length and both element types are checked before elements[0] and elements[1] are read
    // further down.
    if (reply.type != RespValue::Type::array || reply.elements.size() != 2 ||
        reply.elements[0].type != RespValue::Type::bulk || reply.elements[1].type != RespValue::Type::array) {
      co_return std::unexpected(unexpected_reply("SCAN reply is not a cursor and a list of keys"));
    }
    std::uint64_t next = 0;
    const std::string& text = reply.elements[0].text;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), next);
    // The whole text must be one unsigned 64-bit number. Empty text or a value out of range sets
    // ec, and trailing characters as in "12x" leave end short of the text's end.
    if (ec != std::errc() || end != text.data() + text.size())
      co_return std::unexpected(unexpected_reply("SCAN cursor"));
    for (const RespValue& name : reply.elements[1].elements) {
      if (name.type != RespValue::Type::bulk) co_return std::unexpected(unexpected_reply("SCAN key name"));
      if (seen.insert(name.text).second) keys.push_back(name.text);
    }
    // Written back from the parsed number, so the loop condition compares against the plain form
    // "0".
    cursor = std::to_string(next);
  } while (cursor != "0");
  co_return keys;
}

asio::awaitable<PersistResult<void>> save_on(std::shared_ptr<ConnectionManager> connection,
                                             std::optional<std::uint64_t> ttl, WorkflowCheckpoint checkpoint) {
  // Encoding comes before any traffic: a checkpoint that cannot be encoded returns its error and
  // leaves the stored value as it was.
  auto bytes = checkpoint.to_msgpack();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  std::string key = ValkeyCheckpointStore::key_for(checkpoint.run_id);
  // A TTL of 0 means no expiry: the server refuses SETEX with 0, which would fail every save.
  Command command = ttl && *ttl > 0 ? Command{"SETEX", std::move(key), std::to_string(*ttl), std::move(*bytes)}
                                    : Command{"SET", std::move(key), std::move(*bytes)};
  std::vector<Command> commands{std::move(command)};
  auto replies = co_await send(connection, std::move(commands));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  co_return PersistResult<void>();
}

asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> load_on(std::shared_ptr<ConnectionManager> connection,
                                                                          Uuid run_id) {
  std::vector<Command> get{Command{"GET", ValkeyCheckpointStore::key_for(run_id)}};
  auto replies = co_await send(connection, std::move(get));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  const RespValue& reply = replies->front();
  // A missing key, whether never saved, removed or expired, is a success with an empty optional
  // and not an error.
  if (reply.type == RespValue::Type::null) co_return std::optional<WorkflowCheckpoint>();
  if (reply.type != RespValue::Type::bulk) co_return std::unexpected(unexpected_reply("GET reply is not a value"));
  auto checkpoint = WorkflowCheckpoint::decode(reply.text);
  // Unlike list_on, which skips a value that does not decode, a load asks for one particular run
  // and so reports the decode error to the caller.
  if (!checkpoint) co_return std::unexpected(std::move(checkpoint.error()));
  co_return std::optional<WorkflowCheckpoint>(std::move(*checkpoint));
}

// Collects the keys first, then fetches the values in batches, decodes them and sorts them newest
// first. The keys and values are read at different moments, so the result is no atomic picture of
// the server.
asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> list_on(std::shared_ptr<ConnectionManager> connection) {
  auto keys = co_await scan_keys(connection);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::vector<WorkflowCheckpoint> out;
  for (std::size_t first = 0; first < keys->size(); first += kGetBatch) {
    // With 250 keys the batches cover 0 to 99, 100 to 199 and 200 to 249; std::min shortens the
    // last one. Without keys the loop body does not run and the list is empty.
    const std::size_t last = std::min(keys->size(), first + kGetBatch);
    std::vector<Command> gets;
    for (std::size_t k = first; k < last; ++k) gets.push_back({"GET", (*keys)[k]});
    auto replies = co_await send(connection, std::move(gets));
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    for (std::size_t k = first; k < last; ++k) {
      // Replies are matched to keys by position, so this relies on one reply per command in the
      // order sent: in the second batch, key 130 belongs to reply 30.
      const RespValue& reply = (*replies)[k - first];
      if (reply.type == RespValue::Type::null) continue;  // expired or deleted since the scan
      // A reply of the wrong type ends the listing with an error, while a value that merely fails
      // to decode is skipped below.
      if (reply.type != RespValue::Type::bulk) co_return std::unexpected(unexpected_reply("GET reply is not a value"));
      auto checkpoint = WorkflowCheckpoint::decode(reply.text);
      if (!checkpoint) {
        TRAVIK_WARN(kTarget, "skipping malformed checkpoint entry", diag::field("key", (*keys)[k]),
                    diag::field("error", checkpoint.error().text()));
        continue;
      }
      out.push_back(std::move(*checkpoint));
    }
  }
  // Stable: equal timestamps keep the scan order.
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) { return a.timestamp > b.timestamp; });
  co_return out;
}

// DEL answers with the number of keys it removed. That number is not looked at, so removing a run
// that has no checkpoint succeeds as well.
asio::awaitable<PersistResult<void>> remove_on(std::shared_ptr<ConnectionManager> connection, Uuid run_id) {
  std::vector<Command> del{Command{"DEL", ValkeyCheckpointStore::key_for(run_id)}};
  auto replies = co_await send(connection, std::move(del));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  co_return PersistResult<void>();
}

}  // namespace

asio::awaitable<PersistResult<std::shared_ptr<ValkeyCheckpointStore>>> ValkeyCheckpointStore::connect(std::string url) {
  auto address = valkey::parse_valkey_url(url);
  if (!address) co_return std::unexpected(url_error(std::move(address.error())));
  if (address->host == "0.0.0.0" || address->host == "::") {
    co_return std::unexpected(
        client_error("Cannot connect to an unspecified address (" + address->host + ")", "InvalidClientConfig"));
  }
  auto connection = co_await ConnectionManager::connect(std::move(*address));
  if (!connection) co_return std::unexpected(client_error(connection.error(), "IoError"));
  // A newly connected store has no expiry; callers who want one derive a second store through
  // with_ttl.
  co_return std::make_shared<ValkeyCheckpointStore>(std::move(*connection), std::nullopt);
}

// Returns a separate store and leaves this one unchanged, so holders of this store keep saving
// with their own expiry. Both keep the shared connection alive.
std::shared_ptr<ValkeyCheckpointStore> ValkeyCheckpointStore::with_ttl(std::uint64_t seconds) const {
  return std::make_shared<ValkeyCheckpointStore>(connection_, seconds);
}

// save_on, load_on and remove_on all build their key here. Changing the format would make
// checkpoints already on the server unreachable by run id.
std::string ValkeyCheckpointStore::key_for(const Uuid& run_id) {
  return std::string(kCheckpointKeyPrefix).append(run_id.to_string());
}

// The awaitable forms hand the connection handle to a coroutine at the call, so an operation keeps the
// connection from the moment it is made, whatever happens to the store object.
asio::awaitable<PersistResult<void>> ValkeyCheckpointStore::save(WorkflowCheckpoint checkpoint) {
  return save_on(connection_, ttl_, std::move(checkpoint));
}

asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> ValkeyCheckpointStore::load(Uuid run_id) {
  return load_on(connection_, run_id);
}

asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> ValkeyCheckpointStore::list() {
  return list_on(connection_);
}

asio::awaitable<PersistResult<void>> ValkeyCheckpointStore::remove(Uuid run_id) {
  return remove_on(connection_, run_id);
}

}  // namespace travik::persist
