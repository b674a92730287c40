// A response's whole body, read as a caller of the shared client reads it.
#pragma once

#include <string>

#include "base/error.hpp"
#include "http/client.hpp"

namespace lorn::test {

inline Result<std::string> readAll(http::Response& body) {
  std::string all;
  char buf[32 * 1024];
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return all;
    all.append(buf, *n);
  }
}

}  // namespace lorn::test
