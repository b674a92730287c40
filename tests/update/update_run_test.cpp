#include "update/update_run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/runtime.hpp"

namespace lorn {
namespace {

// The launcher step decides whether the pack is looked at at all: a failure or a newer launcher
// ends the run before the release's pack is fetched (the paths here lead nowhere, so a fetch
// would fail with a different error).
TEST(UpdateRun, LauncherStepOutcomes) {
  struct Case {
    const char* name;
    Result<std::string> step;
    std::string upgrade;
    std::optional<std::string> error;
  } cases[] = {
      {"step failed", fail(ErrorKind::http_status, "HTTP 503"), "", "HTTP 503"},
      {"newer launcher", std::string("/c/clients/2/launcher"), "/c/clients/2/launcher", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    std::string clients;
    const UpdatePaths paths{.bundled = "/l/resources.pack", .cache = "/c/resources"};
    auto outcome = runUpdate(
        lorn::test::background(), lorn::test::client(), paths,
        [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); },
        [&](const Context&, http::Client&, const UpdatePaths& p, const std::string& clientsDir,
            const ProgressFn& progress) -> Result<std::string> {
          EXPECT_EQ(p.bundled, paths.bundled);
          clients = clientsDir;
          progress(3, 7);
          return c.step;
        });
    EXPECT_EQ(clients, "/c/clients") << c.name;
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 7}})) << c.name;
    EXPECT_EQ(outcome.upgrade, c.upgrade) << c.name;
    if (c.error) {
      ASSERT_FALSE(outcome.pack) << c.name;
      EXPECT_EQ(outcome.pack.error().kind(), c.step.error().kind()) << c.name;
      EXPECT_EQ(outcome.pack.error().message(), *c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace lorn
