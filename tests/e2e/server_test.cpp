// The shared client, the verified copy and the status probe over real HTTPS against nginx as the
// game server, reached by the shipped host name through the namespace's hosts file.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/digest.hpp"
#include "base/endpoints.hpp"
#include "game_server.hpp"
#include "http/client.hpp"
#include "panel/probe.hpp"
#include "support/bytes.hpp"
#include "support/response_body.hpp"
#include "support/runtime.hpp"
#include "update/download.hpp"

namespace lorn {
namespace {

using test::sha256;

using namespace std::chrono_literals;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes, digest
// and release file name on every run. Each output gives one byte, its low eight bits.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

using test::readAll;

// The temporary file a download goes into; closed on every way out.
struct TempFile {
  std::FILE* f = std::tmpfile();
  // Closing also deletes the file, as tmpfile leaves no name behind. The descriptor from fd()
  // belongs to f, so it must not be closed separately or used after this object is gone.
  ~TempFile() { std::fclose(f); }
  int fd() const { return fileno(f); }
};

TEST(GameServer, VerifiedDownloadOfAReleaseFileOverHttp2) {
  // 3 * 1048576 + 17 = 3145745 bytes, so a copy in power-of-two blocks ends on a short one.
  const std::string body = randomBytes(3 * 1024 * 1024 + 17, 1);
  const std::string name = sha256(body) + ".pack";
  e2e::writeFile(e2e::releaseDir() / name, body);

  auto r = lorn::test::client().getRelease(lorn::test::background(), releaseBase() + name);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->contentLength(), static_cast<std::int64_t>(body.size()));
  TempFile file;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  // The result has two layers: an error when the copy could not be carried out, otherwise a bool
  // telling whether the bytes matched the size and digest.
  auto verdict = verifiedCopy(**r, file.fd(), static_cast<std::int64_t>(body.size()), sha256(body),
                              [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_TRUE(*verdict);
  ASSERT_FALSE(reports.empty());
  const auto size = static_cast<std::int64_t>(body.size());
  // Progress starts with a report of 0 before any data and ends with the full size, so a display
  // can show both ends.
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, size));
  EXPECT_EQ(reports.back(), std::make_pair(size, size));

  // nginx logs a request when it finishes, which may be after the client has read the last byte,
  // hence the wait. The digest in the name ties the line to this download.
  auto lines = e2e::waitForLog("access.log", {"\"GET /launcher/" + name, " 200 "});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HTTP/2.0"), std::string::npos) << lines[0];
  // A release file that is not JSON travels unencoded, so its length is known.
  EXPECT_NE(lines[0].find(" " + std::to_string(body.size()) + " "), std::string::npos) << lines[0];
}

TEST(GameServer, DamagedReleaseFileFailsTheVerifiedCopy) {
  std::string body = randomBytes(200000, 2);
  const std::string digest = sha256(body);
  // One bit flips after the digest was taken, and the length stays 200000, so the size check
  // cannot notice it and only the digest can.
  body[100000] ^= 1;
  e2e::writeFile(e2e::releaseDir() / (digest + ".pack"), body);

  auto r =
      lorn::test::client().getRelease(lorn::test::background(), releaseBase() + digest + ".pack");
  ASSERT_TRUE(r) << r.error().message();
  TempFile file;
  auto verdict =
      verifiedCopy(**r, file.fd(), static_cast<std::int64_t>(body.size()), digest, nullptr);
  ASSERT_TRUE(verdict) << verdict.error().message();
  // A mismatch is a completed copy with a negative verdict, not an error.
  EXPECT_FALSE(*verdict);
}

TEST(GameServer, MissingReleaseFileIsHttp404) {
  auto r = lorn::test::client().getRelease(lorn::test::background(), releaseBase() + "absent.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
  EXPECT_EQ(r.error().message(), "HTTP 404");
}

TEST(GameServer, GzipEncodedJsonIsDecodedByTheClient) {
  // Long enough that compression clearly pays, as a real manifest list would.
  std::string json = "{\"sha256\":\"" + sha256("x") + "\",\"size\":658,\"notes\":[";
  // Entry 0 is forty a's without a leading comma, entry 1 is a comma and forty b's, and entry 26
  // is back to a.
  for (int i = 0; i < 200; ++i) json += (i ? ",\"" : "\"") + std::string(40, 'a' + i % 26) + "\"";
  json += "]}\n";
  e2e::writeFile(e2e::releaseDir() / "resources.json", json);

  auto r =
      lorn::test::client().getRelease(lorn::test::background(), releaseBase() + "resources.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)->decoded());
  // The length is reported as -1, unknown, because a decoded body does not have the length that
  // was sent.
  EXPECT_EQ((*r)->contentLength(), -1);
  auto got = readAll(**r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, json);

  auto lines = e2e::waitForLog("access.log", {"\"GET /launcher/resources.json", "\"gzip\""});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HTTP/2.0"), std::string::npos) << lines[0];
}

TEST(GameServer, RangeRequestGetsItsSpan) {
  const std::string body = randomBytes(100000, 3);
  e2e::writeFile(e2e::releaseDir() / "update.zip", body);

  // Asking for identity keeps the range counted in the stored file's own bytes, which the
  // comparison with body relies on.
  http::ClientRequest req{
      .url = releaseBase() + "update.zip",
      .headers = {{"Range", "bytes=1000-1999"}, {"Accept-Encoding", "identity"}}};
  auto r = lorn::test::client().get(lorn::test::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status(), 206);
  EXPECT_EQ((*r)->header("Content-Range"), "bytes 1000-1999/100000");
  auto got = readAll(**r);
  ASSERT_TRUE(got) << got.error().message();
  // Both ends of an HTTP range are inclusive, so 1000-1999 is 1000 bytes; substr takes an offset
  // and a count.
  EXPECT_EQ(*got, body.substr(1000, 1000));
}

TEST(GameServer, ProbeIsOnlineOnlyWhileTheMainNodeReportsNormal) {
  auto probed = [] {
    return probeStatus(lorn::test::background(), lorn::test::client(), statusAddress());
  };
  // The first probe sets no status, so the server must already report NORMAL when this test
  // starts.
  auto normal = probed();
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_TRUE(*normal);

  e2e::setServerStatus("MAINTENANCE");
  auto maintenance = probed();
  ASSERT_TRUE(maintenance) << maintenance.error().message();
  // A server in maintenance still answers, so the probe succeeds with false; only a failed request
  // is an error.
  EXPECT_FALSE(*maintenance);

  e2e::setServerStatus("NORMAL");
  auto back = probed();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back);

  std::filesystem::remove(e2e::statusFile());
  auto gone = probed();
  // The streamed text is evaluated only when the assertion fails, that is, when gone holds a value
  // to read.
  ASSERT_FALSE(gone) << "read as " << *gone;
  EXPECT_EQ(gone.error().kind(), ErrorKind::http_status);
  EXPECT_EQ(gone.error().message(), "HTTP 404");

  EXPECT_GE(e2e::waitForLog("access.log", {"\"GET /s/status.js", " 404 "}).size(), 1u);
}

TEST(GameServer, CertificateForAnotherHostIsRefused) {
  const std::string body = "{\"build\":6}\n";
  e2e::writeFile(e2e::releaseDir() / "linux.json", body);
  // The same folder, the same CA, the same address: only the name in the certificate differs.
  const char* other = std::getenv("LORN_GAME_OTHER_PORT");
  ASSERT_NE(other, nullptr);
  const std::string host = e2e::serverPath("LORN_GAME_HOST_NAME").string();
  // This request must succeed first: it shows that the file and the CA work, which leaves the
  // certificate's name as the reason for the next failure.
  auto good =
      lorn::test::client().getRelease(lorn::test::background(), releaseBase() + "linux.json");
  ASSERT_TRUE(good) << good.error().message();

  auto bad = lorn::test::client().getRelease(
      lorn::test::background(), "https://" + host + ":" + other + "/launcher/linux.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::tls) << bad.error().message();
  EXPECT_FALSE(bad.error().message().empty());
  // The client gives up during the handshake, before sending any HTTP request, so there is no log
  // line to wait for.
  EXPECT_TRUE(e2e::logLines("access.log", {":" + std::string(other) + " "}).empty())
      << "a request reached the server behind the wrong certificate";
}

}  // namespace
}  // namespace lorn
