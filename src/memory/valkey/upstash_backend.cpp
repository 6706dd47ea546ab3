/*
 * Keeps memory entries in a Redis-style store reached through Upstash's REST API. Each operation
 * builds commands as lists of strings and sends them by POST, a single one through command() and a
 * group of writes through pipeline(), which both go through post(). Reads of many entries take two
 * steps: a set gives the ids, then fetch() gets their JSON texts in one MGET. The operations
 * change no member, so tasks running at once share only the settings, the client and the remote
 * data. Failures of transport, status, command and JSON reading all come back as MemoryError
 * values.
 */
#include "memory/valkey/upstash_backend.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "base/utf8.h"
#include "llm/provider_http_error.h"
#include "memory/valkey/keys.h"
#include "net/http/default_http_client.h"

namespace travik::memory::valkey {
namespace {

constexpr const char* kTarget = "travik_memory_valkey::upstash";

// One reply object of the REST API. `result` is marked kDefault so that a reply carrying only an
// error still reads.
struct UpstashReply {
  BoxedJson result;
  std::optional<std::string> error;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct UpstashReply",
                                       {
                                           json::field<&UpstashReply::result>("result", json::kDefault),
                                           json::field<&UpstashReply::error>("error"),
                                       });
    return spec;
  }
};

// Used for error messages only, so a value that cannot be written falls back to the word null
// instead of raising a second error.
std::string as_json(const Json& value) {
  auto text = json::write_text([&](json::Encoder& e) { e.write_value(value); });
  return text ? *text : std::string("null");
}

// A command travels as a JSON array of strings, for example ["GET","k"]; the encoder does the
// escaping, so keys and entry texts need none before.
void write_command(json::Encoder& e, const std::vector<std::string>& command) {
  e.begin_array();
  for (const std::string& arg : command) e.write_string(arg);
  e.end_array();
}

// Needs a "://" in the URL; create() calls it only after finding the scheme http. After the
// scheme, user@localhost:8080/x is cut to user@localhost:8080, then localhost:8080, then
// localhost.
std::string host_of(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host is handled before the port cut, since its own colons would be taken for
  // the one before the port.
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.rfind(':')));
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // ntohl puts the first octet on top, so the shift compares it alone and the whole 127 block
  // counts as loopback.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Schemes are case-insensitive, so HTTPS must pass the check in create() like https.
std::string lowercase_scheme(std::string_view url) {
  std::string scheme(url.substr(0, url.find("://")));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Entries of an MGET result; missing keys and values that do not read (with a warning) are skipped, so one
// bad value does not make the whole store unreadable. A plain function: g++ 12 destroys the temporaries
// of an initializer list inside a coroutine twice.
std::vector<StoredEntry> read_entries(const std::vector<std::optional<std::string>>& values,
                                      const std::vector<std::string>& ids) {
  std::vector<StoredEntry> entries;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // An id can outlive its entry between the two reads; the null is then simply left out.
    if (!values[i]) continue;
    auto entry = StoredEntry::from_json(*values[i]);
    if (!entry) {
      // The index test covers a reply with more values than the keys asked for.
      TRAVIK_WARN(kTarget, "skipping unreadable memory entry", diag::field("id", i < ids.size() ? ids[i] : ""),
                  diag::field("error", entry.error().detail()));
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

// Only stores its arguments; the URL rule, the default prefix and the default client are the work
// of create().
UpstashBackend::UpstashBackend(std::string rest_url, std::string rest_token, std::string prefix,
                               std::shared_ptr<net::http::HttpClient> client)
    : rest_url_(std::move(rest_url)),
      rest_token_(std::move(rest_token)),
      prefix_(std::move(prefix)),
      client_(std::move(client)) {}

Result<std::shared_ptr<UpstashBackend>, std::string> UpstashBackend::create(
    std::string rest_url, std::string rest_token, std::optional<std::string> prefix,
    std::shared_ptr<net::http::HttpClient> client) {
  while (!rest_url.empty() && rest_url.back() == '/') rest_url.pop_back();
  const bool has_scheme = rest_url.find("://") != std::string::npos;
  const std::string scheme = has_scheme ? lowercase_scheme(rest_url) : std::string();
  if (scheme != "https" && !(scheme == "http" && is_loopback(host_of(rest_url)))) {
    return fail(std::string(
        "the Upstash REST URL must use https (plain http only to a loopback host), so the token is never sent in "
        "clear"));
  }
  // A client passed in is used as it is, with its own timeouts; these settings apply only to the
  // one built here.
  if (!client) {
    net::http::HttpClientConfig config;
    config.request_timeout = std::chrono::seconds(60);
    config.connect_timeout = std::chrono::seconds(10);
    config.user_agent = std::nullopt;
    auto built = net::http::DefaultHttpClient::with_config(config);
    // If a client with these settings cannot be built, a default configuration is tried, and only
    // the error of that second attempt is reported.
    if (!built) built = net::http::DefaultHttpClient::with_config(net::http::HttpClientConfig{});
    if (!built) return fail(built.error().display());
    client = std::move(*built);
  }
  return std::make_shared<UpstashBackend>(std::move(rest_url), std::move(rest_token),
                                          prefix ? std::move(*prefix) : std::string(kDefaultPrefix), std::move(client));
}

// The strings are taken by value so that the coroutine owns them while it is suspended. A body is
// returned only for status 200 to 299; reading it as JSON is left to the caller.
asio::awaitable<Result<std::string, MemoryError>> UpstashBackend::post(std::string url, std::string body) const {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + rest_token_}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return fail(MemoryError::backend("Upstash HTTP error: " + response.error().display()));
  // The error text quotes the response body, so the body is made valid UTF-8 first and then passed
  // through redact_secret with the token, in case the server echoes it.
  if (response->status < 200 || response->status > 299) {
    co_return fail(MemoryError::backend(
        fmt::format("Upstash {} error: {}", response->status,
                    llm::provider_error::redact_secret(decode_utf8_lossy(response->body), rest_token_))));
  }
  co_return std::move(response->body);
}

// Sends one command to the base URL and unwraps the reply. A JSON null result is a success here;
// each caller decides what null means for its command.
asio::awaitable<Result<Json, MemoryError>> UpstashBackend::command(Command command) const {
  std::string body;
  body.reserve(128);
  json::TextEncoder encoder(body);
  write_command(encoder, command);
  auto reply_text = co_await post(rest_url_, std::move(body));
  if (!reply_text) co_return fail(std::move(reply_text.error()));
  auto reply = json::from_json_text<UpstashReply>(*reply_text);
  if (!reply) co_return fail(MemoryError::serialization(reply.error().display()));
  // Tested before the result is used, because the server can report a failed command inside a
  // reply that parses well.
  if (reply->error) co_return fail(MemoryError::backend("Upstash command error: " + *reply->error));
  co_return std::move(reply->result.get());
}

// Sends all commands in one request, as an array of command arrays, and reads an array of replies.
// The results are dropped, so this suits writes only.
asio::awaitable<Result<void, MemoryError>> UpstashBackend::pipeline(std::vector<Command> commands) const {
  std::string body;
  json::TextEncoder encoder(body);
  encoder.begin_array();
  for (const Command& command : commands) write_command(encoder, command);
  encoder.end_array();
  auto reply_text = co_await post(rest_url_ + "/pipeline", std::move(body));
  if (!reply_text) co_return fail(std::move(reply_text.error()));
  auto replies = json::from_json_text<std::vector<UpstashReply>>(*reply_text);
  if (!replies) co_return fail(MemoryError::serialization(replies.error().display()));
  // Each command has its own reply, so one may fail among others that worked. The first error is
  // returned, and nothing here undoes the commands that succeeded.
  for (const UpstashReply& reply : *replies) {
    if (reply.error) co_return fail(MemoryError::backend("Upstash pipeline error: " + *reply.error));
  }
  co_return Result<void, MemoryError>{};
}

// For commands whose array holds no gaps, such as SMEMBERS and SUNION: a null result is an empty
// list, but a null element is an error.
Result<std::vector<std::string>, MemoryError> result_to_strings(const Json& result) {
  if (result.is_null()) return std::vector<std::string>{};
  if (!result.is_array()) return fail(MemoryError::backend("Upstash: expected array, got " + as_json(result)));
  std::vector<std::string> out;
  out.reserve(result.size());
  for (const Json& element : result) {
    if (element.is_null()) return fail(MemoryError::backend("Upstash: unexpected null in string array"));
    if (!element.is_string()) {
      return fail(MemoryError::backend("Upstash: expected string in array, got " + as_json(element)));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// For MGET, where a null element stands for a missing key. It becomes an empty optional instead of
// being dropped, so that positions still line up with the ids asked for.
Result<std::vector<std::optional<std::string>>, MemoryError> result_to_optional_strings(const Json& result) {
  if (result.is_null()) return std::vector<std::optional<std::string>>{};
  if (!result.is_array()) return fail(MemoryError::backend("Upstash: expected array, got " + as_json(result)));
  std::vector<std::optional<std::string>> out;
  out.reserve(result.size());
  for (const Json& element : result) {
    if (element.is_null()) {
      out.emplace_back();
    } else if (element.is_string()) {
      out.emplace_back(element.get<std::string>());
    } else {
      return fail(MemoryError::backend("Upstash: expected string|null in mget array, got " + as_json(element)));
    }
  }
  return out;
}

// Writes the entry and its index entries in one request: an entry with two bands gives four
// commands, one SET and three SADD. SADD leaves a set as it is when the id is already there, so
// storing the same entry again adds no duplicates.
asio::awaitable<Result<void, MemoryError>> UpstashBackend::put(StoredEntry entry) {
  std::vector<Command> writes;
  writes.push_back({"SET", entry_key(prefix_, entry.id), entry.to_json()});
  writes.push_back({"SADD", ids_key(prefix_), entry.id});
  for (const std::string& band : entry.bands) writes.push_back({"SADD", band_key(prefix_, band), entry.id});
  co_return co_await pipeline(std::move(writes));
}

// Shared by get() and remove(). `id` is a reference, so the caller must keep the string alive
// until the awaited task ends; both hold it in their own coroutine frame.
asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> UpstashBackend::read_entry(
    const std::string& id) const {
  Command get_command{"GET", entry_key(prefix_, id)};
  auto result = co_await command(std::move(get_command));
  if (!result) co_return fail(std::move(result.error()));
  // GET answers null for a missing key, which is an empty optional and not an error.
  if (result->is_null()) co_return std::optional<StoredEntry>{};
  if (!result->is_string())
    co_return fail(MemoryError::backend("Upstash: expected string|null, got " + as_json(*result)));
  // An unreadable text is an error here, while the reads of many entries skip it with a warning.
  auto entry = StoredEntry::from_json(result->get_ref<const std::string&>());
  if (!entry) co_return fail(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> UpstashBackend::get(std::string id) {
  co_return co_await read_entry(id);
}

asio::awaitable<Result<bool, MemoryError>> UpstashBackend::remove(std::string id) {
  // The entry must be read first, because only its own text names the band sets that hold the id.
  // An unreadable entry therefore makes remove() fail before anything is deleted.
  auto entry = co_await read_entry(id);
  if (!entry) co_return fail(std::move(entry.error()));
  // No entry under the key: nothing is written.
  if (!*entry) co_return false;
  std::vector<Command> writes;
  writes.push_back({"DEL", entry_key(prefix_, id)});
  writes.push_back({"SREM", ids_key(prefix_), id});
  for (const std::string& band : (*entry)->bands) writes.push_back({"SREM", band_key(prefix_, band), id});
  auto done = co_await pipeline(std::move(writes));
  if (!done) co_return fail(std::move(done.error()));
  co_return true;
}

// Value i of an MGET reply belongs to key i, and read_entries relies on that to name the id in a
// warning. The result may be shorter than `ids`, since missing and unreadable entries are left
// out.
asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> UpstashBackend::fetch(
    const std::vector<std::string>& ids) const {
  Command mget{"MGET"};
  for (const std::string& id : ids) mget.push_back(entry_key(prefix_, id));
  auto result = co_await command(std::move(mget));
  if (!result) co_return fail(std::move(result.error()));
  auto values = result_to_optional_strings(*result);
  if (!values) co_return fail(std::move(values.error()));
  co_return read_entries(*values, ids);
}

// The order is whatever SMEMBERS gives, as a set has none of its own.
asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> UpstashBackend::list() {
  Command smembers{"SMEMBERS", ids_key(prefix_)};
  auto result = co_await command(std::move(smembers));
  if (!result) co_return fail(std::move(result.error()));
  auto ids = result_to_strings(*result);
  if (!ids) co_return fail(std::move(ids.error()));
  // MGET without keys is an error for the server, so an empty store ends here.
  if (ids->empty()) co_return std::vector<StoredEntry>{};
  co_return co_await fetch(*ids);
}

// Counts the ids in the set without reading entries, so it can exceed the size of list(), which
// skips the unreadable ones.
asio::awaitable<Result<std::uint64_t, MemoryError>> UpstashBackend::len() {
  Command scard{"SCARD", ids_key(prefix_)};
  auto result = co_await command(std::move(scard));
  if (!result) co_return fail(std::move(result.error()));
  if (result->is_number_unsigned()) co_return result->get<std::uint64_t>();
  // Accepts a count held as a signed integer; a negative or fractional number, such as -1 or 2.5,
  // falls through to the u64 error below.
  if (result->is_number_integer() && result->get<std::int64_t>() >= 0) {
    co_return static_cast<std::uint64_t>(result->get<std::int64_t>());
  }
  if (result->is_number()) {
    co_return fail(MemoryError::backend("Upstash: number " + as_json(*result) + " is not a valid u64"));
  }
  co_return fail(MemoryError::backend("Upstash: expected number, got " + as_json(*result)));
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> UpstashBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  // SUNION needs at least one key, and no bands can match no entry.
  if (bands.empty()) co_return std::vector<StoredEntry>{};
  Command sunion{"SUNION"};
  for (const std::string& band : bands) sunion.push_back(band_key(prefix_, band));
  // The server forms the union, so an id that shares several bands comes back once.
  auto result = co_await command(std::move(sunion));
  if (!result) co_return fail(std::move(result.error()));
  auto ids = result_to_strings(*result);
  if (!ids) co_return fail(std::move(ids.error()));
  if (ids->empty()) co_return std::vector<StoredEntry>{};
  // Cut before the fetch, so that 5 ids with limit 3 load three entries. The set order decides
  // which ids stay, and one whose entry is missing or unreadable is not replaced by another.
  if (ids->size() > limit) ids->resize(static_cast<std::size_t>(limit));
  co_return co_await fetch(*ids);
}

}  // namespace travik::memory::valkey
