// The window host process: the launcher's window lives as long as it runs.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "panel/window_session.hpp"

namespace lorn {

// Starts the window host beside the launcher on the page address and waits for it.
Result<void> openWindow(const Context& windowCtx, const std::string& pageAddress,
                        WindowSession& session);

// Runs the program with the page address as its only argument and judges its end: no error for a
// clean exit or once ctx has ended (it was stopped on purpose), else
// "launcher window: <error>: <output>", the output cut to its first and last 32 KiB when longer.
Result<void> runMacPanel(const Context& ctx, const std::string& program,
                         const std::string& pageAddress);

}  // namespace lorn
