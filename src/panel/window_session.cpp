#include "panel/window_session.hpp"

#include <boost/beast/http/field.hpp>

namespace lorn {

http::asio::awaitable<void> WindowSession::serve(const Context& root, http::Exchange& ex) {
  ex.header().set(boost::beast::http::field::content_type, "text/event-stream");
  ex.writeHeader(200);
  co_await ex.write(std::string_view(": launcher\n\n"));
  if (!co_await ex.flush()) co_return;

  clients.fetch_add(1);
  struct Leave {
    std::atomic<std::int32_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{clients};
  std::call_once(first, [this] { ready.close(); });
  co_await ex.waitGone(root);
}

}  // namespace lorn
