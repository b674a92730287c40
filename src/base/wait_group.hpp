// Tasks on threads of their own, and one-shot signalling between threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.hpp"

namespace lorn {

// Tasks that each run on a thread of their own and are waited for together: wait() returns once
// every task started before it has returned and its thread is joined, so no task outlives its
// group. Going out of scope waits too, so a group must not go with one of its own tasks (the last
// owner of an object that holds the group must not be one of the group's tasks).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // Runs fn on a new thread. An error when the system has no thread to give; fn has not run then.
  Result<void> start(std::function<void()> fn);
  void wait();

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  // Joins the threads of tasks that have returned, so a long-lived group holds few threads.
  void reapLocked(std::list<Task>& reaped);

  std::mutex mu_;
  std::list<Task> tasks_;
};

// A signal that starts open and is closed at most once; closing wakes every waiter.
class Signal {
 public:
  // True for the call that closed it.
  bool close();
  bool closed();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace lorn
