// The name rule of every outbound TLS connection (http/tls.hpp) as one table: which names in a
// server's certificate let a connection to which host through. The shared client, the reverse
// proxy and the game's tunnels each run every row against a server of their own; a program that
// does links support/loopback_names.cpp, through which the rows' names under example.com reach
// this machine.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/tls_peer.hpp"

namespace lorn::test {

struct HostNameCase {
  const char* name;
  // The certificate's subjectAltName in OpenSSL's notation; empty for a certificate without one.
  // Its common name is always the host, so that a rule that fell back to it would show.
  std::string sans;
  std::string host;  // as the user is given it; an IPv6 literal without brackets
  bool accepted;
  bool trustedIssuer = true;  // false: signed by a CA that nobody trusts
};

inline const std::vector<HostNameCase>& hostNameCases() {
  static const std::vector<HostNameCase> cases = {
      {"name in the subjectAltName", "DNS:localhost", "localhost", true},
      {"names compare regardless of case", "DNS:LocalHost", "localhost", true},
      {"address in the subjectAltName", "IP:127.0.0.1", "127.0.0.1", true},
      {"address also written as a name", "DNS:127.0.0.1,IP:127.0.0.1", "127.0.0.1", true},
      {"IPv6 address in the subjectAltName", "IP:::1", "::1", true},
      {"name only in the common name", "", "localhost", false},
      {"no name of a host, a mail address only", "email:game@example.com", "localhost", false},
      {"another name", "DNS:other.example", "localhost", false},
      {"a name against addresses only", "IP:127.0.0.1", "localhost", false},
      {"an address against names only", "DNS:localhost", "127.0.0.1", false},
      {"an address written only as a name", "DNS:127.0.0.1", "127.0.0.1", false},
      {"another address", "IP:127.0.0.9", "127.0.0.1", false},
      {"an IPv6 address against an IPv4 one", "IP:127.0.0.1", "::1", false},
      {"wildcard over the first label", "DNS:*.example.com", "foo.example.com", true},
      {"partial wildcard before the rest of the label", "DNS:f*.example.com", "foo.example.com",
       false},
      {"partial wildcard after the start of the label", "DNS:*oo.example.com", "foo.example.com",
       false},
      {"wildcard covers one label only", "DNS:*.example.com", "a.foo.example.com", false},
      {"wildcard does not cover the domain itself", "DNS:*.example.com", "example.com", false},
      {"wildcard over a top-level domain", "DNS:*.com", "example.com", false},
      {"wildcard never matches an address", "DNS:*.0.0.1", "127.0.0.1", false},
      {"certificate of an unknown CA", "DNS:localhost", "localhost", false, false},
  };
  return cases;
}

inline bool isAddressLiteral(const std::string& host) {
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  return !notAddress;
}

// Why the launcher's rule refuses a row, in OpenSSL's words (a dial's "certificate verify failed:
// <reason>"): the chain, or the name the connection is bound to.
inline std::string refusalOf(const HostNameCase& row) {
  if (!row.trustedIssuer) return "unable to get local issuer certificate";
  return isAddressLiteral(row.host) ? "IP address mismatch" : "hostname mismatch";
}

// "host:port" for a URL or an origin, an IPv6 literal in brackets.
inline std::string authorityOf(const std::string& host, unsigned short port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The name a client sends as SNI for host: none for an address literal.
inline std::string sniFor(const std::string& host) { return isAddressLiteral(host) ? "" : host; }

// The CA the rows' certificates come from, the only root trusted (SSL_CERT_FILE, and an empty
// SSL_CERT_DIR) while it lives; the variables are put back as they were afterwards.
class HostNameCa {
 public:
  HostNameCa() {
    std::ofstream(scratch_.path() + "/ca.pem") << toPem(ca_.cert.get());
    std::filesystem::create_directories(scratch_.path() + "/certs");
    set("SSL_CERT_FILE", scratch_.path() + "/ca.pem");
    set("SSL_CERT_DIR", scratch_.path() + "/certs");
  }
  ~HostNameCa() {
    for (auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  HostNameCa(const HostNameCa&) = delete;
  HostNameCa& operator=(const HostNameCa&) = delete;

  // A server for the row, on the loopback address of the host's family, that runs script on
  // every connection whose handshake completes.
  std::unique_ptr<TlsServer> serverFor(const HostNameCase& row, TlsServer::Script script) const {
    const Identity leaf =
        makeIdentity(row.host, row.sans, false, row.trustedIssuer ? &ca_ : &stranger_);
    TlsServer::Options options;
    options.ipv6 = row.host.find(':') != std::string::npos;
    return std::make_unique<TlsServer>(leaf, std::move(script), options);
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  Identity ca_ = makeIdentity("Host Name Test CA", "", true, nullptr);
  Identity stranger_ = makeIdentity("Nobody's CA", "", true, nullptr);
  ScratchDir scratch_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A server script for HTTP users: counts the requests that arrive and answers each "ok".
inline TlsServer::Script answersOk(std::atomic<int>& requests) {
  return [&requests](PeerConnection& c) {
    if (c.read().empty()) return;
    ++requests;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  };
}

}  // namespace lorn::test
