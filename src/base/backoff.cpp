#include "base/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>

#include "base/random.hpp"

namespace lorn {

Backoff::Backoff(BackoffPolicy policy, std::function<double()> unit)
    : policy_(policy), unit_(std::move(unit)) {
  if (!unit_ && policy_.jitter > 0) {
    // Spreading retries needs no secret, only a seed that differs between processes.
    std::uint32_t seed = 1;
    (void)cryptoRandom(std::span(reinterpret_cast<unsigned char*>(&seed), sizeof seed));
    unit_ = [gen = std::minstd_rand(seed)]() mutable {
      return std::uniform_real_distribution<double>(0, 1)(gen);
    };
  }
}

std::chrono::milliseconds Backoff::next() {
  if (current_.count() == 0) {
    current_ = policy_.initial;
  } else {
    const double grown = std::ceil(static_cast<double>(current_.count()) * policy_.factor);
    current_ = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::min(grown, static_cast<double>(policy_.maximum.count()))));
  }
  current_ = std::min(current_, policy_.maximum);
  if (policy_.jitter <= 0) return current_;
  const double keep = 1 - std::clamp(policy_.jitter, 0.0, 1.0) * unit_();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::floor(static_cast<double>(current_.count()) * keep)));
}

}  // namespace lorn
