// What an end-to-end test knows about the game server it runs against. Every test program of this
// folder runs inside tools/game-server/run, which starts nginx at 127.0.0.2 in a private namespace
// and tells its folders through the environment; tests fill the release folder, rewrite the status
// document and read nginx's logs through these helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lorn::e2e {

inline sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether something listens on 127.0.0.1:port (the game's local ports after a game, say).
inline bool accepting(unsigned short port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const sockaddr_in a = loopback(port);
  const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return connected;
}

// A variable that the game server's run script sets; a test run outside it fails loudly.
inline std::filesystem::path serverPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run this program through tools/game-server/run";
    return {};
  }
  return v;
}

// Served as the release base "/launcher/" on port 443.
inline std::filesystem::path releaseDir() { return serverPath("LORN_GAME_RELEASE"); }
// Served as "/s/status.js" on port 18191; nginx reads it afresh for every request.
inline std::filesystem::path statusFile() { return serverPath("LORN_GAME_STATUS_FILE"); }
// The game movies of port 18191 ("/lan.swf", "/play.swf/lang=ru") and of the 18190 backend.
inline std::filesystem::path wwwDir() { return serverPath("LORN_GAME_WWW"); }
// The asset origin's files on port 18192.
inline std::filesystem::path assetsDir() { return serverPath("LORN_GAME_ASSETS"); }
// nginx's access.log (one line per HTTP request: port, request line, status, bytes, protocol,
// TLS version, Accept-Encoding, Content-Encoding, Range), stream.log (18190) and error.log.
inline std::filesystem::path logsDir() { return serverPath("LORN_GAME_LOGS"); }
// A fresh scratch folder of this test run (the state folder is removed after the run).
inline std::filesystem::path scratchDir() {
  auto p = serverPath("LORN_GAME_SERVER_DIR") / "scratch";
  std::filesystem::create_directories(p);
  return p;
}

// The running test's own folder holding a link named "launcher" to the given program and an empty
// "home": the launcher looks for its neighbours (window host, projector, manifests) beside the
// path it was started by, not where the link points.
inline std::filesystem::path launcherFolder(const std::filesystem::path& program) {
  const auto dir = scratchDir() / testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_symlink(program, dir / "launcher");
  return dir;
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The main node's endpoint status in the status document, as the server would report it.
inline void setServerStatus(std::string_view status) {
  writeFile(statusFile(),
            R"({"Nodes":{"main.c1":{"Endpoint":{"Status":")" + std::string(status) + "\"}}}}\n");
}

// The lines of a log file that contain every one of the parts.
inline std::vector<std::string> logLines(const std::string& file,
                                         std::initializer_list<std::string_view> parts) {
  std::vector<std::string> found;
  std::istringstream in(readFile(logsDir() / file));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

// nginx logs a request once it has finished it, which may come just after the client has read
// the last byte: wait a little for the line.
inline std::vector<std::string> waitForLog(
    const std::string& file, std::initializer_list<std::string_view> parts,
    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = logLines(file, parts);
    if (!lines.empty() || std::chrono::steady_clock::now() >= end) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Publishes a release made by tools/game-server/make-release from a folder of asset files (by
// default the demo assets): "<digest>.pack", "resources.json" and "linux.json" (build 6). Returns
// the tool's output, "<digest> <size>".
inline std::string publishRelease(const std::filesystem::path& assets = std::filesystem::path(
                                      LORN_SOURCE_DIR "/tools/game-server/demo-assets")) {
  const auto out = scratchDir() / "make-release.out";
  const std::string cmd = "'" LORN_SOURCE_DIR "/tools/game-server/make-release' '" +
                          releaseDir().string() + "' --pack '" + assets.string() + "' > '" +
                          out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string line = readFile(out);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A stand-in window host in folder that appends every state answer to "states" (one per line)
// and closes the window once a line matches closeWhen (an extended regular expression), noting
// the wall-clock time in "closed-at"; an empty pattern keeps it open until it is stopped. It gives
// up after 60 s with status 7.
inline void recordingWindowHost(const std::filesystem::path& folder, const std::string& closeWhen) {
  std::ofstream(folder / "lorn-merva")
      << "#!/bin/sh\n"
         "states=\"$(dirname \"$0\")/states\"\n"
         "end=$(($(date +%s) + 60))\n"
         "while [ $(date +%s) -lt $end ]; do\n"
         "  s=$(curl -s --max-time 2 \"${1}state\")\n"
         "  echo \"$s\" >> \"$states\"\n"
      << (closeWhen.empty() ? ""
                            : "  if echo \"$s\" | grep -Eq '" + closeWhen +
                                  "'; then date +%s.%N > \"$(dirname \"$0\")/closed-at\"; "
                                  "exit 0; fi\n")
      << "done\n"
         "exit 7\n";
  std::filesystem::permissions(folder / "lorn-merva", std::filesystem::perms::owner_all);
}

}  // namespace lorn::e2e
