// Errors from the I/O of Asio, Beast and Asio's TLS streams, with the kind a caller acts on.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "base/error.hpp"

namespace lorn::http {

// The peer's end of a connection (a clean end of stream, a reset, a broken pipe, a TLS stream
// cut without close-notify) is closed, a message Beast could not parse protocol, a TLS stream's
// failure tls; the rest as kindOf says.
ErrorKind ioKind(const boost::system::error_code& ec);

// "what: <message>", of that kind and carrying the code.
Error ioError(const boost::system::error_code& ec, std::string_view what);

}  // namespace lorn::http
