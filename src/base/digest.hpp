// SHA-256 in lower-case hex.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace lorn {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> bytes);
  // 64 lower-case hex characters; call once.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorn
