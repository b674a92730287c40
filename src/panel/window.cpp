#include "panel/window.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"
#include "platform/platform.hpp"

namespace lorn {

Result<void> openWindow(const Context& windowCtx, const std::string& pageAddress, WindowSession&) {
  auto dir = platform::launcherDirectory();
  if (!dir) return fail(dir.error());
  return runMacPanel(windowCtx, platform::windowHostPath(*dir), pageAddress);
}

Result<void> runMacPanel(const Context& ctx, const std::string& program,
                         const std::string& pageAddress) {
  // The web engine starts helper processes of its own: the group lets one kill end them all, and
  // the output grace keeps a helper that inherited the pipe from holding the launcher up. The
  // host runs as long as the launcher does and may write all the while: only the ends of its
  // output are kept, which is where a failure tells its story (how it started, how it ended).
  std::string output;
  auto result = runProcess(ctx,
                           ProcessOptions{.program = program,
                                          .args = {pageAddress},
                                          .captureOutput = true,
                                          .outputKeep = 32 * 1024,
                                          .ownProcessGroup = true},
                           &output);
  if (result || ctx.done()) return {};
  return fail(
      result.error().rewrite("launcher window: " + result.error().message() + ": " + output));
}

}  // namespace lorn
