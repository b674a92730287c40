// The display rate from AppKit and Core Graphics, asked through the system's script runner: the
// launcher links no window system framework of its own.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/process.hpp"
#include "game/display_rate.hpp"

namespace lorn {

namespace {

// JavaScript for Automation; its one argument is the process id. Window bounds from the window
// list and display bounds from CGDisplayBounds share the global display space (origin top left
// of the main display), so they compare directly; the screens' own frames (origin bottom left)
// are not used.
constexpr std::string_view kScript = R"js(ObjC.import('AppKit');
ObjC.import('CoreGraphics');
function screenNumber(screen) {
  return screen.deviceDescription.objectForKey('NSScreenNumber').unsignedIntValue;
}
// The display's nominal refresh rate from CoreVideo (macOS 10.4 on), or 0 when the display link
// gives none. A failing bridge (the import, or a function it does not know) gives what was found
// before it failed, so that the caller goes on to its next source instead of failing.
function nominalRate(display) {
  var rate = 0;
  try {
    ObjC.import('CoreVideo');
    var link = Ref();
    if ($.CVDisplayLinkCreateWithCGDisplay(display, link) === 0) {
      try {
        var period = $.CVDisplayLinkGetNominalOutputVideoRefreshPeriod(link[0]);
        // Flag 1 is kCVTimeIsIndefinite: the link knows no period.
        if (!(period.flags & 1) && period.timeValue > 0) rate = period.timeScale / period.timeValue;
      } finally {
        $.CVDisplayLinkRelease(link[0]);
      }
    }
  } catch (e) {
    // The bridge failed; rate is still what it was.
  }
  return rate;
}
function run(argv) {
  var screens = $.NSScreen.screens;
  var chosen = $.NSScreen.mainScreen;
  var pid = Number(argv[0]);
  if (pid > 0) {
    // On-screen windows only, relative to no window; the list runs from the front backwards.
    var list = ObjC.deepUnwrap(ObjC.castRefToObject($.CGWindowListCopyWindowInfo(1, 0)));
    var win = null;
    for (var i = 0; list && i < list.length; i++) {
      var w = list[i];
      if (w.kCGWindowOwnerPID === pid && w.kCGWindowLayer === 0 && w.kCGWindowBounds &&
          w.kCGWindowBounds.Width > 0) {
        win = w;
        break;
      }
    }
    if (win) {
      var b = win.kCGWindowBounds;
      var best = 0;
      for (var j = 0; j < screens.count; j++) {
        var screen = screens.objectAtIndex(j);
        var d = $.CGDisplayBounds(screenNumber(screen));
        var ow = Math.min(b.X + b.Width, d.origin.x + d.size.width) - Math.max(b.X, d.origin.x);
        var oh = Math.min(b.Y + b.Height, d.origin.y + d.size.height) - Math.max(b.Y, d.origin.y);
        var area = Math.max(ow, 0) * Math.max(oh, 0);
        if (area > best) {
          best = area;
          chosen = screen;
        }
      }
    }
  }
  var mode = $.CGDisplayCopyDisplayMode(screenNumber(chosen));
  var rate = mode ? $.CGDisplayModeGetRefreshRate(mode) : 0;
  // Variable-refresh displays report 0 as their mode's nominal rate. NSScreen's
  // maximumFramesPerSecond only exists from macOS 12 on; CoreVideo answers on 10.15 and 11 too.
  if (!(rate > 1)) rate = nominalRate(screenNumber(chosen));
  if (!(rate > 1)) {
    rate = chosen.respondsToSelector('maximumFramesPerSecond') ? chosen.maximumFramesPerSecond : 0;
  }
  return String(Math.round(rate));
}
)js";

}  // namespace

int displayRate(const Context& parent, pid_t pid) {
  auto [ctx, cancel] = parent.withTimeout(kDisplayQueryLimit);
  ProcessOptions options;
  // By absolute path: a search path could put another program in its place.
  options.program = "/usr/bin/osascript";
  options.args = {"-l", "JavaScript", "-e", std::string(kScript), std::to_string(pid)};
  options.captureOutput = true;
  // The answer is standard output alone: a warning the runner prints on standard error (a
  // deprecated bridge, say) must not turn a good answer into "not a number".
  options.captureErrors = false;
  // The runner starts no helpers that keep the pipe; do not stretch the limit waiting for one.
  options.outputGrace = std::chrono::milliseconds(100);
  std::string output;
  const auto result = runProcess(ctx, std::move(options), &output);
  if (!result) return 0;
  return parseDisplayRate(output).value_or(0);
}

}  // namespace lorn
