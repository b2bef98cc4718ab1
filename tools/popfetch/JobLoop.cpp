#include "JobLoop.h"

#include <algorithm>
#include <stdexcept>

namespace popfetch {

using namespace brelvik;

namespace {

// The loop of this thread; a loop made inside a task (RunToEnd) stands in
// for the outer one until it ends.
thread_local JobLoop* tCurrent = nullptr;
thread_local std::chrono::steady_clock::duration tLocalWork{};
thread_local int tLocalWorkDepth = 0;
thread_local std::chrono::steady_clock::time_point tLocalWorkSince;  // of the outermost open scope

}  // namespace

std::chrono::steady_clock::duration JobLoop::LocalWork() {
  // A scope still open counts up to now.
  if (tLocalWorkDepth > 0) return tLocalWork + (std::chrono::steady_clock::now() - tLocalWorkSince);
  return tLocalWork;
}

JobLoop::LocalWorkScope::LocalWorkScope()
    : start_(std::chrono::steady_clock::now()), outermost_(tLocalWorkDepth++ == 0) {
  if (outermost_) tLocalWorkSince = start_;
}

JobLoop::LocalWorkScope::~LocalWorkScope() {
  --tLocalWorkDepth;
  if (outermost_) tLocalWork += std::chrono::steady_clock::now() - start_;
}

JobLoop::JobLoop() : outer_(tCurrent) { tCurrent = this; }

JobLoop::~JobLoop() { tCurrent = outer_; }

JobLoop::ClientWait JobLoop::WaitFor(TCustomPop3Cli& Client, TPop3WaitOptions Options) {
  return ClientWait(Client, std::move(Options));
}

bool JobLoop::ClientWait::await_ready() { return Over(*this); }

void JobLoop::ClientWait::await_suspend(std::coroutine_handle<> Self) {
  if (!tCurrent) throw std::logic_error("a session waited without a JobLoop on its thread");
  self_ = Self;
  tCurrent->parked_.push_back(this);
}

TPop3WaitResult JobLoop::ClientWait::await_resume() {
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return waiter_.Result();
}

bool JobLoop::Over(ClientWait& W) {
  try {
    return W.waiter_.Over();
  } catch (...) {
    // Proceed, or an Abort's handlers, threw: the waiting task gets it, as
    // the caller of the blocking wait would.
    W.error_ = std::current_exception();
    return true;
  }
}

void JobLoop::RunToEnd(Task<void> Work) {
  RunToEnd([](Task<void> W) -> Task<int> {
    co_await std::move(W);
    co_return 0;
  }(std::move(Work)));
}

bool JobLoop::ResumeOver() {
  std::vector<ClientWait*> parked;
  parked.swap(parked_);
  bool any = false;
  for (ClientWait* w : parked) {
    if (!Over(*w)) {
      parked_.push_back(w);
      continue;
    }
    any = true;
    // Goes on to its next wait (parked again) or its end.
    const LocalWorkScope work;
    w->self_.resume();
  }
  return any;
}

std::vector<int> JobLoop::Run(const std::vector<Job>& Jobs, size_t Parallel, const std::function<bool()>& MayStart) {
  struct Running {
    size_t index;
    Task<int> task;
  };
  std::vector<int> results(Jobs.size(), kNotRun);
  std::vector<bool> started(Jobs.size(), false);
  std::vector<Running> running;
  size_t notStarted = Jobs.size();
  Parallel = std::max<size_t>(Parallel, 1);
  auto reap = [&] {
    for (size_t k = 0; k < running.size();) {
      if (!running[k].task.Done()) {
        ++k;
        continue;
      }
      results[running[k].index] = running[k].task.Result();
      running.erase(running.begin() + std::ptrdiff_t(k));
    }
  };
  auto keysInUse = [&](const Job& job) {
    for (const Running& r : running)
      for (const std::string& key : Jobs[r.index].keys)
        if (std::find(job.keys.begin(), job.keys.end(), key) != job.keys.end()) return true;
    return false;
  };
  for (;;) {
    // Starts what may start: in order, a job whose key is busy letting
    // those behind it go first.
    for (size_t i = 0; i < Jobs.size() && notStarted > 0 && running.size() < Parallel; ++i) {
      if (started[i] || keysInUse(Jobs[i])) continue;
      if (!MayStart()) {
        notStarted = 0;
        break;
      }
      started[i] = true;
      --notStarted;
      const LocalWorkScope work;
      running.push_back({i, Jobs[i].make()});
      running.back().task.Start();  // to its first wait, or its end
      reap();
    }
    if (running.empty()) {
      if (notStarted == 0) break;
      continue;
    }
    // A task suspends nowhere but in WaitFor.
    if (parked_.empty()) throw std::logic_error("a running account waits for nothing");
    // One pass, as the blocking wait makes it: dispatch, then resume every
    // task whose wait is over; sleep only when none was.
    Application.ProcessMessages();
    const bool resumed = ResumeOver();
    reap();
    if (!resumed && !running.empty() && !Application.Terminated()) TWaitDeadline().SleepUntilMessage();
  }
  return results;
}

}  // namespace popfetch
