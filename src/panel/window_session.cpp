#include "panel/window_session.hpp"

#include <boost/beast/http/field.hpp>

#include "base/scope_exit.hpp"

namespace lorn {

http::asio::awaitable<void> WindowSession::serve(const Context& root, http::Exchange& ex) {
  ex.header().set(boost::beast::http::field::content_type, "text/event-stream");
  ex.writeHeader(200);
  co_await ex.write(std::string_view(": launcher\n\n"));
  if (!co_await ex.flush()) co_return;

  clients.fetch_add(1);
  ScopeExit leave([this] { clients.fetch_sub(1); });
  std::call_once(first, [this] { ready.close(); });
  co_await ex.waitGone(root);
}

}  // namespace lorn
