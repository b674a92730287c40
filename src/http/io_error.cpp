#include "http/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace lorn::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

ErrorKind ioKind(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated) {
    return ErrorKind::closed;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return ErrorKind::protocol;
  }
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return ErrorKind::tls;
  }
  return kindOf(ec);
}

Error ioError(const boost::system::error_code& ec, std::string_view what) {
  return Error::fromSystem(ioKind(ec), ec, what);
}

}  // namespace lorn::http
