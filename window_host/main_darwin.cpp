// "Lorn Merva" for macOS: shows the launcher's page in one AppKit window with a WKWebView. The
// launcher reads our exit as "the user is done": 0 when the window was closed or the app quit.
//
// AppKit and WebKit are reached through the Objective-C runtime's C functions, declared here by
// hand, and the two frameworks are loaded by path before any class is looked up, so a missing
// framework is reported as the loader's own message.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"

extern "C" {
struct objc_object;
struct objc_class;
struct objc_selector;
using id = objc_object*;
using Class = objc_class*;
using SEL = objc_selector*;
using IMP = void (*)();
// BOOL is a signed char on Intel Macs and a C bool on Apple silicon; the method type encoding
// of the delegate's method follows the same split.
#if defined(__x86_64__)
using BOOL = signed char;
#define LORN_BOOL_ENCODING "c"
#else
using BOOL = bool;
#define LORN_BOOL_ENCODING "B"
#endif

Class objc_getClass(const char* name);
SEL sel_registerName(const char* name);
// Declared without a prototype on purpose: every call goes through a cast to the exact
// signature of the message, which is the only correct way to call it.
void objc_msgSend(void);
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extraBytes);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
void objc_registerClassPair(Class cls);
}

namespace {

constexpr BOOL kYes = 1;
constexpr BOOL kNo = 0;
using NSInteger = long;
using NSUInteger = unsigned long;

// Laid out like NSRect and NSSize (CGFloat is a 64-bit double on every 64-bit Mac).
struct rect {
  double X, Y, Width, Height;
};
struct size {
  double Width, Height;
};

constexpr rect kFrame{0, 0, 980, 610};
constexpr size kMinSize{680, 440};
constexpr NSUInteger kStyleMask = 15;  // titled | closable | miniaturizable | resizable
constexpr NSUInteger kBackingBuffered = 2;
constexpr NSInteger kActivationPolicyRegular = 0;
constexpr int kFrameworkMode = RTLD_LAZY | RTLD_GLOBAL;  // 9
static_assert(kFrameworkMode == 9);

id cls(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

// One message send with the argument and result types spelled out at the call site.
template <class R = id, class... A>
R send(id receiver, const char* selector, A... args) {
  using Fn = R (*)(id, SEL, A...);
  return reinterpret_cast<Fn>(objc_msgSend)(receiver, sel_registerName(selector), args...);
}

// Every text handed to AppKit or WebKit becomes an NSString this one way.
id str(const std::string& text) {
  return send(cls("NSString"), "stringWithUTF8String:", text.c_str());
}

BOOL shouldTerminateAfterLastWindowClosed(id, SEL, id) { return kYes; }

std::expected<void, std::string> loadFramework(const std::string& name) {
  const std::string path = "/System/Library/Frameworks/" + name + ".framework/" + name;
  if (dlopen(path.c_str(), kFrameworkMode) == nullptr) {
    const char* error = dlerror();
    return std::unexpected(error != nullptr ? error : path);
  }
  return {};
}

// The pool is drained on every way out once it exists.
class Pool {
 public:
  Pool() : pool_(send(cls("NSAutoreleasePool"), "new")) {}
  ~Pool() { send<void>(pool_, "drain"); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  id pool_;
};

std::expected<void, std::string> run(const std::string& address) {
  for (const char* framework : {"AppKit", "WebKit"}) {
    if (auto loaded = loadFramework(framework); !loaded) return loaded;
  }
  Pool pool;
  id app = send(cls("NSApplication"), "sharedApplication");

  Class delegateClass = objc_allocateClassPair(objc_getClass("NSObject"), "LornPanelDelegate", 0);
  if (delegateClass == nullptr) {
    return std::unexpected("could not create class LornPanelDelegate");
  }
  if (!class_addMethod(
          delegateClass, sel_registerName("applicationShouldTerminateAfterLastWindowClosed:"),
          reinterpret_cast<IMP>(&shouldTerminateAfterLastWindowClosed), LORN_BOOL_ENCODING "@:@")) {
    return std::unexpected("could not add a method to class LornPanelDelegate");
  }
  objc_registerClassPair(delegateClass);

  id delegate = send(reinterpret_cast<id>(delegateClass), "new");
  send<void>(app, "setDelegate:", delegate);
  send<void>(app, "setActivationPolicy:", kActivationPolicyRegular);

  // The items have no target: their actions go to the first responder, so the key window
  // closes and the application quits.
  id mainMenu = send(cls("NSMenu"), "new");
  id appItem = send(cls("NSMenuItem"), "new");
  send<void>(mainMenu, "addItem:", appItem);
  id appMenu = send(cls("NSMenu"), "new");
  send(appMenu, "addItemWithTitle:action:keyEquivalent:", str("Закрыть окно"),
       sel_registerName("performClose:"), str("w"));
  send(appMenu, "addItemWithTitle:action:keyEquivalent:", str("Завершить Lorn Merva"),
       sel_registerName("terminate:"), str("q"));
  send<void>(appItem, "setSubmenu:", appMenu);
  send<void>(app, "setMainMenu:", mainMenu);

  // Messages to a nil window are ignored, so the nil check can wait until the view exists.
  id window =
      send(send(cls("NSWindow"), "alloc"), "initWithContentRect:styleMask:backing:defer:", kFrame,
           kStyleMask, kBackingBuffered, kNo);
  send<void>(window, "setReleasedWhenClosed:", kNo);
  send<void>(window, "setTitle:", str("Lorn Merva"));
  send<void>(window, "setMinSize:", kMinSize);

  id configuration = send(cls("WKWebViewConfiguration"), "new");
  id view =
      send(send(cls("WKWebView"), "alloc"), "initWithFrame:configuration:", kFrame, configuration);
  if (window == nullptr || view == nullptr) {
    return std::unexpected("could not create launcher window");
  }
  send<void>(window, "setContentView:", view);

  id url = send(cls("NSURL"), "URLWithString:", str(address));
  id request = send(cls("NSURLRequest"), "requestWithURL:", url);
  send(view, "loadRequest:", request);

  send<void>(window, "center");
  send<void>(window, "makeKeyAndOrderFront:", static_cast<id>(nullptr));
  send<void>(app, "activateIgnoringOtherApps:", kYes);
  send<void>(app, "run");
  return {};
}

}  // namespace

// main runs on the process's main thread, as AppKit requires; the program starts no other.
int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto address = lorn::window_host::checkLauncherAddress(args);
  const auto result = address ? run(*address) : std::unexpected(address.error());
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
