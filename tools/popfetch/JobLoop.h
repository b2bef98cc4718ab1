// JobLoop: runs several accounts' tasks in one thread. A task suspends only
// in WaitFor, while its client's request is on the way; the loop dispatches
// the thread's messages (one pass serves every client) and resumes each task
// whose request is over, exactly as the library's blocking wait would have
// ended it. Nothing else may block for long: it would hold up every account.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pop3Wait.h"
#include "Task.h"

namespace popfetch {

class JobLoop {
 public:
  // One account's run: Make builds its task when its turn comes. Jobs that
  // share a key never run at the same time (two accounts with one state
  // file would lock each other out; a server keeps a mailbox to one session
  // at a time).
  struct Job {
    std::function<Task<int>()> make;
    std::vector<std::string> keys;
  };
  // What Run gives for a job that never started (Stop said so).
  static constexpr int kNotRun = -1;

  JobLoop();
  ~JobLoop();
  JobLoop(const JobLoop&) = delete;
  JobLoop& operator=(const JobLoop&) = delete;

  // Runs the jobs, at most Parallel at a time, in their order as far as
  // their keys allow; a job starts only while MayStart says so. Returns each
  // job's result (kNotRun for those never started). An exception that the
  // thread's dispatching raises outside every task ends the loop.
  std::vector<int> Run(const std::vector<Job>& Jobs, size_t Parallel, const std::function<bool()>& MayStart);

  // Runs one task to its end with a loop of its own (for callers that have
  // only one, tests among them).
  template <class T>
  static T RunToEnd(Task<T> Work);
  static void RunToEnd(Task<void> Work);

  // popfetch's own work (handling what arrived, a delivery, a task's steps
  // between waits) holds up every account of the thread, so it is not time
  // a server was silent or slow. LocalWork is the thread's total of it so
  // far; a LocalWorkScope adds its lifetime to it (nested ones count once).
  static std::chrono::steady_clock::duration LocalWork();
  class LocalWorkScope {
   public:
    LocalWorkScope();
    ~LocalWorkScope();
    LocalWorkScope(const LocalWorkScope&) = delete;
    LocalWorkScope& operator=(const LocalWorkScope&) = delete;

   private:
    std::chrono::steady_clock::time_point start_;
    bool outermost_;
  };

  class ClientWait;
  // Awaitable: suspends until Client's request is over (the request must
  // have been started), as Pop3WaitUntilReady with Options would end it,
  // and gives its result. Needs a loop running on the thread.
  static ClientWait WaitFor(brelvik::TCustomPop3Cli& Client, brelvik::TPop3WaitOptions Options);

  class ClientWait {
   public:
    ClientWait(brelvik::TCustomPop3Cli& Client, brelvik::TPop3WaitOptions Options)
        : waiter_(Client, std::move(Options)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> Self);
    brelvik::TPop3WaitResult await_resume();

   private:
    friend class JobLoop;
    brelvik::TPop3Waiter waiter_;
    std::coroutine_handle<> self_;
    std::exception_ptr error_;  // raised while looking whether the wait is over
  };

 private:
  // Resumes every parked task whose wait is over; true if there was one.
  bool ResumeOver();
  // Whether W's wait is over; an exception on the way goes to W's task.
  static bool Over(ClientWait& W);

  std::vector<ClientWait*> parked_;
  JobLoop* outer_;  // the loop this one runs inside, if any
};

template <class T>
T JobLoop::RunToEnd(Task<T> Work) {
  JobLoop loop;
  std::exception_ptr error;
  std::optional<T> value;
  Job job;
  job.make = [&]() -> Task<int> {
    try {
      value.emplace(co_await std::move(Work));
    } catch (...) {
      error = std::current_exception();
    }
    co_return 0;
  };
  loop.Run({job}, 1, [] { return true; });
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace popfetch
