// A tiny X client that owns one window, so tests can place a process's window exactly.
//
//   x_window_probe X Y WIDTH HEIGHT [dock] [override] [unmapped] [nopid] [pid=N]
//
// The window carries _NET_WM_PID (its own pid, or N; none with "nopid"), asks a window manager
// for the exact position, and is mapped unless "unmapped". Prints "ready" once the server has
// the window in place, then runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: x_window_probe X Y WIDTH HEIGHT [options]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned h = static_cast<unsigned>(std::atoi(argv[4]));
  bool dock = false, overrideRedirect = false, mapped = true, withPid = true;
  long pid = ::getpid();
  for (int i = 5; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "dock") dock = true;
    if (opt == "override") overrideRedirect = true;
    if (opt == "unmapped") mapped = false;
    if (opt == "nopid") withPid = false;
    if (opt.rfind("pid=", 0) == 0) pid = std::atol(opt.c_str() + 4);
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_window_probe: cannot open display\n");
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = overrideRedirect ? True : False;
  attrs.event_mask = StructureNotifyMask | ExposureMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XSizeHints hints{};
  hints.flags = USPosition | USSize | PPosition;
  hints.x = x;
  hints.y = y;
  hints.width = static_cast<int>(w);
  hints.height = static_cast<int>(h);
  XSetWMNormalHints(d, win, &hints);
  XStoreName(d, win, "x_window_probe");
  if (withPid) {
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (dock) {
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
  }
  if (mapped) {
    XMapRaised(d, win);
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) break;
    }
  }
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
