#include "panel/probe.hpp"

#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/ascii.hpp"
#include "http/client.hpp"
#include "lorn/config.hpp"

namespace lorn {

namespace {

using Json = nlohmann::ordered_json;

// Reads a response body as a stream, so that only as much is read as the first JSON value needs.
class BodyBuffer : public std::streambuf {
 public:
  explicit BodyBuffer(http::Response& body) : body_(body) {}

 protected:
  int_type underflow() override {
    auto n = body_.read(buf_);
    if (!n || *n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  http::Response& body_;
  char buf_[4096];
};

// The member a field of that name takes: names match without regard to case, and of several
// matching members the last one wins.
const Json* member(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (asciiIEquals(it.key(), name)) {
      found = &it.value();
    }
  }
  return found;
}

// Nodes → "main.c1" → Endpoint → Status. A known member of the wrong type is a decoding error;
// a null leaves the field empty.
std::optional<std::string> mainStatus(const Json& doc) {
  if (!doc.is_object()) return doc.is_null() ? std::optional<std::string>("") : std::nullopt;
  std::string result;
  const Json* nodes = member(doc, "Nodes");
  if (nodes == nullptr || nodes->is_null()) return result;
  if (!nodes->is_object()) return std::nullopt;
  for (auto it = nodes->begin(); it != nodes->end(); ++it) {
    const Json& node = it.value();
    std::string status;
    if (!node.is_null()) {
      if (!node.is_object()) return std::nullopt;
      const Json* endpoint = member(node, "Endpoint");
      if (endpoint != nullptr && !endpoint->is_null()) {
        if (!endpoint->is_object()) return std::nullopt;
        const Json* s = member(*endpoint, "Status");
        if (s != nullptr && !s->is_null()) {
          if (!s->is_string()) return std::nullopt;
          status = s->get<std::string>();
        }
      }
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
  BodyBuffer buffer(**response);
  std::istream in(&buffer);
  Json doc;
  try {
    in >> doc;  // the first value only; whatever follows is never read
  } catch (const std::exception&) {
    return false;
  }
  auto status = mainStatus(doc);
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
