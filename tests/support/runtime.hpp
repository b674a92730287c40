// The runtime every test of a test program shares: its loops, client and timer thread, made on
// first use and joined when the program exits.
#pragma once

#include "base/context.hpp"
#include "http/client.hpp"
#include "http/io.hpp"
#include "http/runtime.hpp"

namespace lorn::test {

http::Runtime& runtime();

// A root context of the shared runtime.
inline Context background() { return runtime().background(); }
inline http::IoPool& io() { return runtime().io(); }
inline http::Client& client() { return runtime().client(); }

}  // namespace lorn::test
