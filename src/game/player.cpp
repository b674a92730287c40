#include "game/player.hpp"

#include <memory>
#include <utility>

#include "base/process.hpp"
#include "base/scope_exit.hpp"
#include "base/wait_group.hpp"
#include "game/boot_server.hpp"
#include "game/display_rate.hpp"
#include "http/server.hpp"

namespace lorn {

std::string bootAddress(std::string_view listenerAddress, int rate, bool fpsCheck) {
  std::string address = "http://";
  address += listenerAddress;
  address += "/boot.swf?nativeDisplay=1&hz=";
  address += std::to_string(rate);
  if (fpsCheck) address += "&fpsCheck=1";
  return address;
}

void trackRate(const Context& ctx, pid_t pid, RateCell& cell, const MeasureFn& measure,
               std::chrono::milliseconds period) {
  // Ticks by the context's clock, the one its sleeps go by.
  auto next = ctx.now() + period;
  for (;;) {
    const auto now = ctx.now();
    if (next > now && !ctx.sleepFor(std::chrono::ceil<std::chrono::milliseconds>(next - now))) {
      return;
    }
    if (ctx.done()) return;
    cell.offer(measure(ctx, pid));
    next += period;
    if (const auto after = ctx.now(); next <= after) next += ((after - next) / period + 1) * period;
  }
}

Result<void> launchPlayer(http::Runtime& runtime, PlayerLaunch launch) {
  const MeasureFn measure = launch.measure ? launch.measure : MeasureFn(displayRate);
  auto movie = bootMovie();
  if (!movie) return fail(movie.error());

  auto listened = http::Listener::listen(runtime.io(), "127.0.0.1", 0);
  if (!listened) return fail(listened.error());
  const std::shared_ptr<http::Listener> listener = std::move(*listened);
  // The cell is shared with the boot server's handlers, which may outlive this call.
  auto cell = std::make_shared<RateCell>();
  cell->offer(measure(runtime.background(), 0));

  // The server goes first so that no accept loop is left on a closed listener.
  const auto server = startBootServer(runtime.io(), listener, cell, *movie);
  ScopeExit close([&] {
    server->close();
    listener->close();
  });

  ProcessOptions options;
  options.program = launch.playerPath;
  options.args = {bootAddress(listener->address(), cell->load(), launch.fpsCheck)};
  // Nothing in the launcher ends the game: the player decides when it is over.
  auto started = Process::start(runtime.background(), std::move(options));
  if (!started) return fail(started.error());
  const std::unique_ptr<Process> player = std::move(*started);

  if (launch.running) launch.running();

  // The tracker ends with the game through its context alone: the scope, which goes first on any
  // way out of this function, cancels it and so ends the wait between measurements; the group
  // then waits for one measurement at most, which the display query's limit bounds.
  TaskGroup tracker;
  const ContextScope tracking = runtime.background().withCancel();
  // Without a thread the game still runs, at the rate it started with.
  (void)tracker.start(
      [ctx = tracking.context(), pid = player->pid(), cell, measure, period = launch.trackPeriod] {
        trackRate(ctx, pid, *cell, measure, period);
      });
  return player->wait();
}

}  // namespace lorn
