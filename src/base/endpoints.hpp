// Every address of the game server, derived from the one build setting that names its host.
#pragma once

#include <string>
#include <string_view>

#include "lorn/config.hpp"

namespace lorn {

// The host as it goes into an address: an IPv6 literal needs brackets there.
inline std::string gameHostForAddress() {
  std::string host(config::gameHost);
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// "host:port" for a dial to one of the game server's ports.
inline std::string gameServerAddress(unsigned short port) {
  return gameHostForAddress() + ":" + std::to_string(port);
}

// Release manifests and files: this followed by the file's name.
inline std::string releaseBase() { return "https://" + gameHostForAddress() + "/launcher/"; }

// The status document, served beside the game on the second game port.
inline std::string statusAddress() {
  return "https://" + gameServerAddress(config::tunnelPortB) + "/s/status.js";
}

// The origin of asset requests that the local pack cannot answer.
inline std::string assetOrigin() { return "https://" + gameServerAddress(config::assetPort); }

}  // namespace lorn
