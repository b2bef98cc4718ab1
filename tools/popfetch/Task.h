// Task<T>: the coroutine type of popfetch's sessions. A session's steps are
// coroutines that suspend where they wait for the server (JobLoop.h), so one
// thread can run several accounts: while one waits, another goes on.
//
// A task starts when it is awaited (or Start is called on it), runs until its
// first wait, and resumes whoever awaited it when it ends; its value or its
// exception is passed on to that awaiter. Destroying a task destroys its
// frame, and with it the tasks it was awaiting.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace popfetch {

template <class T = void>
class Task;

namespace task_detail {

struct PromiseBase {
  std::coroutine_handle<> awaiting;  // resumed when the task ends
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> Self) noexcept {
      const std::coroutine_handle<> next = Self.promise().awaiting;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& V) {
    value.emplace(std::forward<U>(V));
  }
  T Take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace task_detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;

  explicit Task(std::coroutine_handle<promise_type> H) noexcept : h_(H) {}
  Task(Task&& O) noexcept : h_(std::exchange(O.h_, {})) {}
  Task& operator=(Task&& O) noexcept {
    if (this != &O) {
      if (h_) h_.destroy();
      h_ = std::exchange(O.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaiting: the task runs now, and the awaiter goes on when it ends.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> Awaiting) noexcept {
    h_.promise().awaiting = Awaiting;
    return h_;
  }
  T await_resume() { return h_.promise().Take(); }

  // For the loop that runs tasks nobody awaits: runs the task to its first
  // wait (or its end).
  void Start() { h_.resume(); }
  bool Done() const noexcept { return !h_ || h_.done(); }
  // The value of a task that is done; rethrows its exception.
  T Result() { return h_.promise().Take(); }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace task_detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace task_detail

}  // namespace popfetch
