// One thread that runs posted jobs in order, so that slow system calls (a
// file's writes, the next file's creation) overlap the caller's own work.
// Whatever a posted job touches belongs to the thread until Wait returns.
// When no thread can be started, Post runs each job at once instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace popfetch {

class WorkerThread {
 public:
  WorkerThread();
  // Runs what is still queued, then ends the thread.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // A job must not throw.
  void Post(std::function<void()> Job);
  // Returns once every job posted so far has run.
  void Wait();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace popfetch
