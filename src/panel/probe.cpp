#include "panel/probe.hpp"

#include <optional>
#include <span>

#include "base/json.hpp"
#include "http/client.hpp"
#include "lorn/config.hpp"

namespace lorn {

namespace {

// Nodes → "main.c1" → Endpoint → Status, by the project's JSON rules: members match without regard
// to case and the last matching one wins, a null leaves the field empty, and a known member of the
// wrong type anywhere in the nodes is a decoding error. The node's own name matches exactly.
std::optional<std::string> mainStatus(const json::Value& doc) {
  if (!json::expectObject(doc, "status")) return std::nullopt;
  std::string result;
  const json::Value* nodes = json::member(doc, "Nodes");
  if (nodes == nullptr || nodes->is_null()) return result;
  if (!nodes->is_object()) return std::nullopt;
  for (auto it = nodes->begin(); it != nodes->end(); ++it) {
    if (!json::expectObject(it.value(), "node")) return std::nullopt;
    std::string status;
    // A null node has no members: its endpoint, and so its status, stay empty.
    if (const json::Value* endpoint = json::member(it.value(), "Endpoint")) {
      if (!json::expectObject(*endpoint, "endpoint")) return std::nullopt;
      if (!json::field(*endpoint, "Status", status)) return std::nullopt;
    }
    if (it.key() == "main.c1") result = status;
  }
  return result;
}

}  // namespace

bool serverOnline(const Context& ctx, http::Client& client, const std::string& url) {
  auto [limited, cancel] = ctx.withTimeout(std::chrono::seconds(5));
  auto response = client.getRelease(limited, url);
  if (!response) return false;
  // The first value only; whatever follows it is never read.
  auto doc = json::decodeFirst([&](std::span<char> out) { return (*response)->read(out); },
                               kStatusDocumentLimit);
  if (!doc) return false;
  auto status = mainStatus(*doc);
  return status && *status == "NORMAL";
}

void probe(Panel& p, http::Client& client, const std::string& url) {
  const auto period = std::chrono::seconds(15);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const bool online = serverOnline(p.context(), client, url);
    p.setConnection(online ? ConnectionState::online : ConnectionState::offline);
    next += period;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (!p.context().sleepFor(std::max(wait, std::chrono::milliseconds(0)))) return;
  }
}

}  // namespace lorn
