#include "panel/state_json.hpp"

#include "base/json.hpp"

namespace lorn {

std::string_view phaseWord(Phase phase) {
  switch (phase) {
    case Phase::checking:
      return "checking";
    case Phase::downloading:
      return "downloading";
    case Phase::ready:
      return "ready";
    case Phase::failed:
      return "failed";
    case Phase::starting:
      return "starting";
    case Phase::running:
      return "running";
    case Phase::launchError:
      return "launchError";
    case Phase::portsBusy:
      return "portsBusy";
  }
  return "checking";  // unreachable: every value is listed above, and -Wswitch says so
}

std::string_view connectionWord(ConnectionState connection) {
  switch (connection) {
    case ConnectionState::unknown:
      return "unknown";
    case ConnectionState::online:
      return "online";
    case ConnectionState::offline:
      return "offline";
  }
  return "unknown";  // unreachable, as above
}

std::string stateJson(const PanelStatus& s) {
  // An ordered_json: the members go out in the order they are set here.
  json::Value state = json::Value::object();
  state["phase"] = phaseWord(s.phase);
  state["connection"] = connectionWord(s.connection);
  state["done"] = s.done;
  state["total"] = s.total;
  if (!s.error.empty()) state["error"] = s.error;
  return json::encodeHtmlSafe(state) + "\n";
}

}  // namespace lorn
