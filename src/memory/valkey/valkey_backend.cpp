/*
 * Stores each memory entry as a JSON string under its own key, and indexes its id in one set of
 * all ids plus one set per band. Writes change the value and its index sets inside one
 * transaction, so both are built from the same entry. Reads of many entries take two steps on one
 * connection: a set command yields ids, then MGET fetches the values. Failures come back as
 * backend errors naming the step that failed, and nothing is kept between calls but the address
 * and the key prefix.
 */
#include "memory/valkey/valkey_backend.h"

#include <fmt/format.h>

#include "base/diag/diagnostics.h"
#include "memory/valkey/keys.h"
#include "valkey/valkey_connection.h"

namespace travik::memory::valkey {

using ::travik::valkey::Command;
using ::travik::valkey::parse_valkey_url;
using ::travik::valkey::RespValue;

namespace {

constexpr const char* kValkeyBackendTarget = "travik_memory_valkey";
constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr std::chrono::milliseconds kResponseTimeout{500};

// The step is a short path such as "list/mget", which gives "Valkey list/mget error: ..." and
// tells apart the two requests one operation may make.
MemoryError step_error(std::string_view step, std::string_view detail) {
  return MemoryError::backend(fmt::format("Valkey {} error: {}", step, detail));
}

// The first error reply of a MULTI/EXEC exchange (queueing or EXEC), if any.
std::optional<std::string> transaction_error(const std::vector<RespValue>& replies) {
  // A command refused while queueing answers with an error in place of QUEUED, and its text says
  // more than the EXEC failure that follows, so these replies are looked at first.
  for (const RespValue& reply : replies) {
    if (reply.is_error()) return reply.text;
  }
  // EXEC answers last, with an array holding one reply per queued command; any other type means
  // nothing was run. A put with two bands sends six commands and expects OK, four QUEUED and an
  // array of four.
  if (replies.empty() || replies.back().type != RespValue::Type::array) return "transaction aborted";
  // A queued command can still fail when EXEC runs it, for instance on a key of the wrong type.
  // The server does not undo the others, so a failure reported from here may leave part of the
  // writes in place.
  for (const RespValue& reply : replies.back().elements) {
    if (reply.is_error()) return reply.text;
  }
  return std::nullopt;
}

std::vector<Command> transaction(std::vector<Command> commands) {
  commands.insert(commands.begin(), Command{"MULTI"});
  commands.push_back(Command{"EXEC"});
  return commands;
}

// Entries of an MGET reply; missing keys and values that do not read (with a warning) are skipped.
std::vector<StoredEntry> read_entries(const RespValue& reply, const std::vector<std::string>& ids) {
  // MGET answers in the order of its keys, so element i belongs to ids[i]; callers must pass the
  // ids in the order they used to build the command.
  std::vector<StoredEntry> entries;
  for (std::size_t i = 0; i < reply.elements.size(); ++i) {
    const RespValue& value = reply.elements[i];
    // A missing key answers null rather than bulk. This happens when an id is still in a set but
    // its value is gone.
    if (value.type != RespValue::Type::bulk) continue;
    auto entry = StoredEntry::from_json(value.text);
    if (!entry) {
      TRAVIK_WARN(kValkeyBackendTarget, "skipping unreadable memory entry",
                  diag::field("id", i < ids.size() ? ids[i] : ""), diag::field("error", entry.error().detail()));
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

ValkeyBackend::ValkeyBackend(ValkeyAddress address, std::string prefix)
    : address_(std::move(address)), prefix_(std::move(prefix)) {}

ValkeyBackend::~ValkeyBackend() = default;

Result<std::shared_ptr<ValkeyBackend>, std::string> ValkeyBackend::create(std::string_view url) {
  return create(url, std::string(kDefaultPrefix));
}

// Only a URL that does not parse fails here; an unreachable server shows up at the first operation
// instead.
Result<std::shared_ptr<ValkeyBackend>, std::string> ValkeyBackend::create(std::string_view url, std::string prefix) {
  auto address = parse_valkey_url(url);
  if (!address) return fail(std::move(address.error()));
  return std::make_shared<ValkeyBackend>(std::move(*address), std::move(prefix));
}

// The caller's coroutine owns the connection, so it lives until that operation returns, on error
// paths too.
asio::awaitable<Result<std::unique_ptr<ValkeyConnection>, MemoryError>> ValkeyBackend::connection() const {
  auto opened = co_await ValkeyConnection::open(address_, kConnectTimeout, kResponseTimeout);
  if (!opened) co_return fail(MemoryError::backend(fmt::format("Valkey connection error: {}", opened.error())));
  co_return std::move(*opened);
}

asio::awaitable<Result<void, MemoryError>> ValkeyBackend::put(StoredEntry entry) {
  auto conn = co_await connection();
  if (!conn) co_return fail(std::move(conn.error()));
  std::vector<Command> writes;
  writes.push_back({"SET", entry_key(prefix_, entry.id), entry.to_json()});
  writes.push_back({"SADD", ids_key(prefix_), entry.id});
  // One set per band lets search_by_bands find the id from any single band; adding an id that is
  // already a member changes nothing.
  for (const std::string& band : entry.bands) writes.push_back({"SADD", band_key(prefix_, band), entry.id});
  const auto commands = transaction(std::move(writes));
  auto replies = co_await (*conn)->request(commands);
  // Two kinds of failure are told apart: the exchange itself did not complete, or it did and a
  // reply carries an error.
  if (!replies) co_return fail(step_error("put", replies.error()));
  if (auto error = transaction_error(*replies)) co_return fail(step_error("put", *error));
  co_return Result<void, MemoryError>{};
}

asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> ValkeyBackend::get(std::string id) {
  auto conn = co_await connection();
  if (!conn) co_return fail(std::move(conn.error()));
  const std::vector<Command> commands = {{"GET", entry_key(prefix_, id)}};
  auto replies = co_await (*conn)->request(commands);
  if (!replies) co_return fail(step_error("get", replies.error()));
  const RespValue& reply = replies->front();
  if (reply.is_error()) co_return fail(step_error("get", reply.text));
  // An absent key is a normal answer, an empty optional, and not an error.
  if (reply.type != RespValue::Type::bulk) co_return std::optional<StoredEntry>{};
  auto entry = StoredEntry::from_json(reply.text);
  // Unlike list and band search, a lookup of one id reports an unreadable value as an error, since
  // there is nothing else to return.
  if (!entry) co_return fail(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

// Reads the entry before deleting it, because only the stored value tells which band sets hold the
// id. An absent entry gives false without any write, and an unreadable one fails with nothing
// deleted.
asio::awaitable<Result<bool, MemoryError>> ValkeyBackend::remove(std::string id) {
  auto conn = co_await connection();
  if (!conn) co_return fail(std::move(conn.error()));
  const std::vector<Command> read_commands = {{"GET", entry_key(prefix_, id)}};
  auto read = co_await (*conn)->request(read_commands);
  if (!read) co_return fail(step_error("delete/get", read.error()));
  const RespValue& reply = read->front();
  if (reply.is_error()) co_return fail(step_error("delete/get", reply.text));
  if (reply.type != RespValue::Type::bulk) co_return false;
  auto entry = StoredEntry::from_json(reply.text);
  if (!entry) co_return fail(std::move(entry.error()));
  std::vector<Command> writes;
  writes.push_back({"DEL", entry_key(prefix_, id)});
  writes.push_back({"SREM", ids_key(prefix_), id});
  for (const std::string& band : entry->bands) writes.push_back({"SREM", band_key(prefix_, band), id});
  const auto commands = transaction(std::move(writes));
  auto replies = co_await (*conn)->request(commands);
  if (!replies) co_return fail(step_error("delete", replies.error()));
  if (auto error = transaction_error(*replies)) co_return fail(step_error("delete", *error));
  co_return true;
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> ValkeyBackend::list() {
  auto conn = co_await connection();
  if (!conn) co_return fail(std::move(conn.error()));
  const std::vector<Command> smembers = {{"SMEMBERS", ids_key(prefix_)}};
  auto members = co_await (*conn)->request(smembers);
  if (!members) co_return fail(step_error("list/smembers", members.error()));
  if (members->front().is_error()) co_return fail(step_error("list/smembers", members->front().text));
  std::vector<std::string> ids;
  for (RespValue& id : members->front().elements) ids.push_back(std::move(id.text));
  // MGET with no keys is an error on the server, so an empty set has to return here.
  if (ids.empty()) co_return std::vector<StoredEntry>{};
  Command mget{"MGET"};
  for (const std::string& id : ids) mget.push_back(entry_key(prefix_, id));
  const std::vector<Command> mget_commands = {mget};
  auto values = co_await (*conn)->request(mget_commands);
  if (!values) co_return fail(step_error("list/mget", values.error()));
  if (values->front().is_error()) co_return fail(step_error("list/mget", values->front().text));
  co_return read_entries(values->front(), ids);
}

// Counts the members of the id set without reading values, so the number can exceed what list
// returns when values are missing or unreadable.
asio::awaitable<Result<std::uint64_t, MemoryError>> ValkeyBackend::len() {
  auto conn = co_await connection();
  if (!conn) co_return fail(std::move(conn.error()));
  const std::vector<Command> commands = {{"SCARD", ids_key(prefix_)}};
  auto replies = co_await (*conn)->request(commands);
  if (!replies) co_return fail(step_error("len", replies.error()));
  const RespValue& reply = replies->front();
  if (reply.is_error()) co_return fail(step_error("len", reply.text));
  if (reply.type != RespValue::Type::integer || reply.integer < 0)
    co_return fail(step_error("len", "unexpected reply"));
  co_return static_cast<std::uint64_t>(reply.integer);
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> ValkeyBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  // SUNION needs at least one key; returning first also spares the connection.
  if (bands.empty()) co_return std::vector<StoredEntry>{};
  auto conn = co_await connection();
  if (!conn) co_return fail(std::move(conn.error()));
  // The union holds an id once even if it shares several bands with the query, so no entry comes
  // back twice.
  Command sunion{"SUNION"};
  for (const std::string& band : bands) sunion.push_back(band_key(prefix_, band));
  const std::vector<Command> sunion_commands = {sunion};
  auto members = co_await (*conn)->request(sunion_commands);
  if (!members) co_return fail(step_error("search/sunion", members.error()));
  if (members->front().is_error()) co_return fail(step_error("search/sunion", members->front().text));
  std::vector<std::string> ids;
  for (RespValue& id : members->front().elements) {
    // The limit cuts the ids before their values are fetched, in whatever order the server
    // returned them. Skipped values are not replaced, so fewer than `limit` entries may come back
    // though more match; a limit of 0 gives none.
    if (ids.size() >= limit) break;
    ids.push_back(std::move(id.text));
  }
  if (ids.empty()) co_return std::vector<StoredEntry>{};
  Command mget{"MGET"};
  for (const std::string& id : ids) mget.push_back(entry_key(prefix_, id));
  const std::vector<Command> mget_commands = {mget};
  auto values = co_await (*conn)->request(mget_commands);
  if (!values) co_return fail(step_error("search/mget", values.error()));
  if (values->front().is_error()) co_return fail(step_error("search/mget", values->front().text));
  co_return read_entries(values->front(), ids);
}

}  // namespace travik::memory::valkey
