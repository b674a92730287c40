// The panel web server's request handler: admission, the commands, the state, the event stream
// and the page files.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "http/server.hpp"
#include "panel/panel.hpp"
#include "panel/window_session.hpp"

namespace lorn {

struct PanelSite {
  std::shared_ptr<http::Listener> listener;
  std::string prefix;        // "/" + 48 hex + "/"
  std::string panelAddress;  // "http://127.0.0.1:PORT"
  std::shared_ptr<Panel> state;
  std::shared_ptr<WindowSession> window;
  Context root;
};

http::Handler makePanelHandler(PanelSite site);

}  // namespace lorn
