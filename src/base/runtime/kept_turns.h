#pragma once
// The jobs a kept thread takes for itself: a workflow's plain steps. A kept thread that settles a plain step lets the
// run's loop route the step's outputs there; the plain steps that routing hands off queue on that thread and run
// there one after another once it is free (each then takes the interpreter lock uncontended), instead of waking
// other kept threads to fight over one lock. While one of them keeps the thread (it blocks), a watch hands the
// others to the kept pool, so a step that waits never holds up the steps queued behind it for long.

#include <functional>
#include <utility>

namespace travik::runtime {

// The loop a kept thread is settling a step for now, by its caller state (null when none): steps handed off for it
// meanwhile may queue on this thread. Set around a settle by KeptTurn.
class KeptTurn {
 public:
  explicit KeptTurn(const void* loop) noexcept;
  ~KeptTurn();
  KeptTurn(const KeptTurn&) = delete;
  KeptTurn& operator=(const KeptTurn&) = delete;

  // Whether this thread settles a step for `loop` now.
  static bool serving(const void* loop) noexcept;
  // Queues `job` on this thread, which serves its loop now (serving() is true).
  static void queue_here(std::move_only_function<void()> job);
  // Runs `job` on a kept thread, then the jobs that thread queued for itself meanwhile.
  static void post(std::move_only_function<void()> job);
  // Runs `call` (a step's function) on this thread: while one call keeps the thread too long, the steps queued on
  // it go to the kept pool.
  template <class Call>
  static decltype(auto) calling(Call&& call) {
    const InCall in_call;
    return std::forward<Call>(call)();
  }

 private:
  struct InCall {
    InCall() noexcept;
    ~InCall();
  };

  const void* outer_;
};

}  // namespace travik::runtime
