#pragma once
// CheckpointStore: where workflow checkpoints are kept, one per run id. Implementations are held
// through shared handles and accept concurrent calls from any number of tasks; every operation is
// awaited and fails only with a PersistError.

#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "persist/checkpoint.h"

namespace travik::persist {

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;

  // Stores the checkpoint under its run id, replacing any earlier one.
  virtual asio::awaitable<PersistResult<void>> save(WorkflowCheckpoint checkpoint) = 0;
  // The checkpoint stored under the run id; nullopt when there is none (not an error).
  virtual asio::awaitable<PersistResult<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) = 0;
  // Every stored checkpoint, newest timestamp first.
  virtual asio::awaitable<PersistResult<std::vector<WorkflowCheckpoint>>> list() = 0;
  // Removes the checkpoint of the run id; an absent one is no error.
  virtual asio::awaitable<PersistResult<void>> remove(Uuid run_id) = 0;
};

}  // namespace travik::persist
