// Counting and one-shot signalling between threads.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lorn {

// Counts running tasks; wait() returns once the count is zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done() { add(-1); }
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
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
