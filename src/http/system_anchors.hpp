// The roots macOS trusts, read from Security.framework (system_anchors_darwin.cpp; there is no
// Linux half, as Linux keeps its roots in files).
#pragma once

#include "base/error.hpp"
#include "http/tls.hpp"

namespace lorn::http::tls {

// The system's anchors and the certificates of the admin's and the user's trust settings, each
// sorted into trusted or denied by those settings. Fails only when the system's anchors cannot be
// read: a domain without trust settings adds nothing.
Result<Anchors> systemAnchors();

}  // namespace lorn::http::tls
