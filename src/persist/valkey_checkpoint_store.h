#pragma once
// ValkeyCheckpointStore: checkpoints on a Valkey or Redis server, one string key per run id,
// "travik:checkpoint:" followed by the run id's lower-case hyphenated text, holding the checkpoint's
// MessagePack; nothing else is stored. Every save writes the key with the store's TTL (in seconds) as its
// expiry; no TTL, or a TTL of 0, leaves the key without expiry.
//
// The store shares one managed connection among all its operations (see valkey/connection_manager.h);
// it holds no lock and no mutable state. Each failure of the client or the server is a Redis error
// carrying the client's text: a description, " - " and the kind of failure ("Redis URL did not parse -
// InvalidClientConfig"). list skips a value that does not decode with the warning "skipping malformed
// checkpoint entry" (target "travik_persist::valkey"), and lists each key once however often SCAN
// reports it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/checkpoint_store.h"

namespace travik::valkey {
class ConnectionManager;
}

namespace travik::persist {

inline constexpr std::string_view kCheckpointKeyPrefix = "travik:checkpoint:";

class ValkeyCheckpointStore final : public CheckpointStore {
 public:
  // Parses the URL and connects before returning.
  static asio::awaitable<PersistResult<std::shared_ptr<ValkeyCheckpointStore>>> connect(std::string url);

  // A store on the same connection whose saves carry this expiry; 0 means none.
  std::shared_ptr<ValkeyCheckpointStore> with_ttl(std::uint64_t seconds) const;
  std::optional<std::uint64_t> ttl() const { return ttl_; }

  // "travik:checkpoint:" and the run id, 54 characters.
  static std::string key_for(const Uuid& run_id);

  asio::awaitable<PersistResult<void>> save(WorkflowCheckpoint checkpoint) override;
  asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) override;
  asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> list() override;
  asio::awaitable<PersistResult<void>> remove(Uuid run_id) override;

  ValkeyCheckpointStore(std::shared_ptr<valkey::ConnectionManager> connection, std::optional<std::uint64_t> ttl)
      : connection_(std::move(connection)), ttl_(ttl) {}

 private:
  std::shared_ptr<valkey::ConnectionManager> connection_;
  std::optional<std::uint64_t> ttl_;
};

}  // namespace travik::persist
