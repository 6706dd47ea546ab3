#pragma once
// A stand-in for the workflow engine behind the peer server: workflows whose first step id picks the
// behaviour, registered in the process-wide step registry so the server's step check finds them.
//   peer_echo      the result is the input
//   peer_answer    the result is 42
//   peer_no_stop   the run ends on another terminal event (no result)
//   peer_fail      the run fails with "step 'peer_fail' failed: boom"
//   peer_hang      the run never ends by itself (counts aborts)
//   peer_gate      the run waits until open_fake_gate() is called, then its result is the input
//   peer_make_ref  puts a live value ("Blob", serializing to the input text) into the store

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/writer.h"
#include "peer/invoker.h"
#include "workflow/step_registry.h"

namespace travik::testing {

class Blob final : public peer::LiveValue {
 public:
  explicit Blob(std::string bytes, bool fails = false) : bytes_(std::move(bytes)), fails_(fails) {}
  std::string type_tag() const override { return "Blob"; }
  Result<std::string, std::string> serialize() const override {
    if (fails_) return fail(std::string("serialization failed for type_tag Blob: not serializable"));
    return bytes_;
  }

 private:
  std::string bytes_;
  bool fails_;
};

inline std::atomic<int> fake_aborts{0};
// peer_hang runs started so far: a test cancels a call once its run is known to be on the server.
inline std::atomic<int> fake_hangs_started{0};

// The gate peer_gate runs wait at: closed until a test opens it, once per process.
inline std::atomic<bool> fake_gate_open{false};
inline std::atomic<int> fake_gate_waiters{0};
inline void open_fake_gate() { fake_gate_open = true; }

class FakeRun final : public peer::WorkflowRun {
 public:
  FakeRun(std::string kind, Json input, std::shared_ptr<peer::SessionRefs> refs)
      : kind_(std::move(kind)), input_(std::move(input)), refs_(std::move(refs)) {}
  ~FakeRun() override {
    if (!finished_) ++fake_aborts;
  }

  asio::awaitable<Result<peer::RunOutcome, peer::EngineFailure>> result() override {
    peer::RunOutcome outcome;
    if (kind_ == "peer_hang") {
      ++fake_hangs_started;
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (kind_ == "peer_gate") {
      // A short poll of the flag: the test's thread may not touch a timer of the run's executor.
      ++fake_gate_waiters;
      asio::steady_timer poll(co_await asio::this_coro::executor);
      while (!fake_gate_open) {
        poll.expires_after(std::chrono::milliseconds(2));
        co_await poll.async_wait(asio::use_awaitable);
      }
      --fake_gate_waiters;
      outcome.result = BoxedJson(input_);
    }
    finished_ = true;
    if (kind_ == "peer_fail")
      co_return fail(peer::EngineFailure{"step 'peer_fail' failed: boom", "StepFailed { step: \"peer_fail\" }"});
    if (kind_ == "peer_echo") outcome.result = BoxedJson(input_);
    if (kind_ == "peer_answer") outcome.result = BoxedJson(Json(42));
    if (kind_ == "peer_make_ref") {
      outcome.created_refs.push_back(co_await refs_->insert(std::make_shared<Blob>(json::write_json_text(input_))));
      outcome.result = BoxedJson(Json(nullptr));
    }
    co_return outcome;
  }

 private:
  std::string kind_;
  Json input_;
  std::shared_ptr<peer::SessionRefs> refs_;
  bool finished_ = false;
};

class FakeWorkflow final : public peer::BuiltWorkflow {
 public:
  explicit FakeWorkflow(std::string kind) : kind_(std::move(kind)) {}
  Result<std::unique_ptr<peer::WorkflowRun>, peer::EngineFailure> start(
      BoxedJson input, std::shared_ptr<peer::SessionRefs> refs) override {
    return std::unique_ptr<peer::WorkflowRun>(new FakeRun(kind_, input.get(), std::move(refs)));
  }

 private:
  std::string kind_;
};

class FakeInvoker final : public peer::SubWorkflowInvoker {
 public:
  FakeInvoker() {
    // The server only checks that each step id is registered; the fake runs never use the registration.
    for (const char* id :
         {"peer_echo", "peer_answer", "peer_no_stop", "peer_fail", "peer_hang", "peer_gate", "peer_make_ref"}) {
      workflow::register_step_builder(id, [] { return workflow::StepRegistration{}; });
    }
  }
  Result<std::unique_ptr<peer::BuiltWorkflow>, peer::EngineFailure> build(
      std::string_view, const std::vector<std::string>& step_ids) override {
    if (step_ids.empty())
      return fail(peer::EngineFailure{"workflow validation failed: workflow must have at least one step",
                                      "Validation(\"workflow must have at least one step\")"});
    return std::unique_ptr<peer::BuiltWorkflow>(new FakeWorkflow(step_ids.front()));
  }
};

}  // namespace travik::testing
