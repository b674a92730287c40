// How long to wait before the next try of something that keeps failing for a while.
#pragma once

#include <chrono>
#include <functional>

namespace lorn {

struct BackoffPolicy {
  // The first wait, and the factor each later wait grows by, up to maximum.
  std::chrono::milliseconds initial{0};
  double factor = 2;
  std::chrono::milliseconds maximum{0};
  // Part of each wait, between 0 and 1, given up at random, so that many who fail together do not
  // come back together: a wait of w becomes one between w * (1 - jitter) and w.
  double jitter = 0;
};

class Backoff {
 public:
  // unit gives numbers in [0, 1) for the jitter; a generator of the backoff's own when empty.
  explicit Backoff(BackoffPolicy policy, std::function<double()> unit = {});

  // The wait before the next try: the first one after a reset() or the start is `initial`.
  std::chrono::milliseconds next();
  // Success: the next wait starts again from `initial`.
  void reset() { current_ = std::chrono::milliseconds(0); }

 private:
  BackoffPolicy policy_;
  std::function<double()> unit_;
  std::chrono::milliseconds current_{0};
};

}  // namespace lorn
