#include "panel/probe.hpp"

#include <span>

#include "base/json.hpp"
#include "http/client.hpp"
#include "lorn/config.hpp"

namespace lorn {

namespace {

// Nodes → "main.c1" → Endpoint → Status, by the project's JSON rules: members match without regard
// to case and the last matching one wins, a null leaves the field empty, and a known member of the
// wrong type anywhere in the nodes is a decoding error. The node's own name matches exactly.
Result<std::string> mainStatus(const json::Value& doc) {
  if (auto r = json::expectObject(doc, "status"); !r) return fail(r.error());
  std::string result;
  const json::Value* nodes = json::member(doc, "Nodes");
  if (nodes == nullptr || nodes->is_null()) return result;
  if (auto r = json::expectObject(*nodes, "nodes"); !r) return fail(r.error());
  for (auto it = nodes->begin(); it != nodes->end(); ++it) {
    if (auto r = json::expectObject(it.value(), "node"); !r) return fail(r.error());
    std::string status;
    // A null node has no members: its endpoint, and so its status, stay empty.
    if (const json::Value* endpoint = json::member(it.value(), "Endpoint")) {
      if (auto r = json::expectObject(*endpoint, "endpoint"); !r) return fail(r.error());
      if (auto r = json::field(*endpoint, "Status", status); !r) return fail(r.error());
    }
    if (it.key() == "main.c1") result = status;
  }
  return result;
}

}  // namespace

Result<bool> probeStatus(const Context& ctx, http::Client& client, const std::string& url) {
  auto [limited, cancel] = ctx.withTimeout(std::chrono::seconds(5));
  auto response = client.getRelease(limited, url);
  if (!response) return fail(response.error());
  // The first value only; whatever follows it is never read.
  auto doc = json::decodeFirst([&](std::span<char> out) { return (*response)->read(out); },
                               kStatusDocumentLimit);
  if (!doc) return fail(doc.error());
  auto status = mainStatus(*doc);
  if (!status) return fail(status.error());
  return *status == "NORMAL";
}

void probe(Panel& p, http::Client& client, const std::string& url) {
  const auto period = std::chrono::seconds(15);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Whatever kept the document from us, even the root context's end, is "offline": the page
    // offers Play only on a server that said it is up.
    const Result<bool> normal = probeStatus(p.context(), client, url);
    p.setConnection(normal && *normal ? ConnectionState::online : ConnectionState::offline);
    next += period;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (!p.context().sleepFor(std::max(wait, std::chrono::milliseconds(0)))) return;
  }
}

}  // namespace lorn
