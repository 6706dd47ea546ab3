#pragma once
// ComputeProvider: providers that run queued media jobs (submit, poll, wait, cancel). Held as
// std::shared_ptr<ComputeProvider>; implementations must be safe for concurrent calls.
//
// Written once over its records (BasicComputeProvider<Records>, Records naming Request, Job, Status
// and Result) so that the default run() is defined here while this header needs only forward
// declarations; ComputeProvider is the one instantiation the library uses.

#include <asio/awaitable.hpp>

#include <string>
#include <utility>

#include "llm/error.h"

namespace travik::compute {

struct ComputeRequest;
struct JobHandle;
class JobStatus;
struct ComputeResult;
struct TranscriptionRequest;
struct TranscriptionResult;

// The records ComputeProvider and Transcription pass.
struct ComputeRecords {
  using Request = ComputeRequest;
  using Job = JobHandle;
  using Status = JobStatus;
  using Result = ComputeResult;
  using TranscriptionRequest = compute::TranscriptionRequest;
  using TranscriptionResult = compute::TranscriptionResult;
};

template <class Records>
class BasicComputeProvider {
 public:
  using Request = typename Records::Request;
  using Job = typename Records::Job;
  using Status = typename Records::Status;
  using Result = typename Records::Result;

  virtual ~BasicComputeProvider() = default;

  // Short provider name: "fal", "whispercpp".
  virtual std::string provider_id() const = 0;

  // Queues the job and returns as soon as the service has accepted it.
  virtual asio::awaitable<llm::LlmResult<Job>> submit(Request request) = 0;
  // One status query; no waiting.
  virtual asio::awaitable<llm::LlmResult<Status>> status(const Job& job) = 0;
  // Waits until the job has ended.
  virtual asio::awaitable<llm::LlmResult<Result>> await_completion(Job job) = 0;
  virtual asio::awaitable<llm::LlmResult<void>> cancel(const Job& job) = 0;

  // Submit and wait in one call. Default: submit, then await_completion with the returned handle;
  // a failed submit is returned at once, without waiting on anything.
  virtual asio::awaitable<llm::LlmResult<Result>> run(Request request) {
    llm::LlmResult<Job> job = co_await submit(std::move(request));
    if (!job) co_return std::unexpected(std::move(job.error()));
    co_return co_await await_completion(std::move(*job));
  }
};

using ComputeProvider = BasicComputeProvider<ComputeRecords>;

}  // namespace travik::compute
