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

// An Objective-C block as Clang lays it out (its published block ABI, which every Apple compiler
// follows): the isa pointer, 32-bit flags, 32 reserved bits, then the function that runs the
// block, which takes the block itself ahead of the block's own arguments.
// Only this head is read; the descriptor and captured variables after it stay the block's own.
// This one is WebKit's void (^)(WKNavigationActionPolicy), the policy an NSInteger enumeration.
struct PolicyHandler {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(PolicyHandler* self, NSInteger policy);
};
static_assert(offsetof(PolicyHandler, invoke) == 16);
constexpr NSInteger kNavigationActionPolicyCancel = 0;
constexpr NSInteger kNavigationActionPolicyAllow = 1;

// The origin (scheme, host, port) of an NSURL written as main_linux.cpp's originOf writes it:
// scheme and host in lower case, a URL without port given its scheme's default port (GLib's -1
// for the schemes whose default does not matter: only an http URL can match the page). Empty
// when the URL has no host, so that "about:", "data:" and the like never match the page's origin.
std::string originOf(id url) {
  const auto text = [](id string) -> std::string {
    const char* utf8 = string != nullptr ? send<const char*>(string, "UTF8String") : nullptr;
    std::string lower = utf8 != nullptr ? utf8 : "";
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  };
  const std::string host = text(send(url, "host"));
  if (host.empty()) return {};
  const std::string scheme = text(send(url, "scheme"));
  id portNumber = send(url, "port");
  NSInteger port = -1;
  if (portNumber != nullptr) {
    port = send<NSInteger>(portNumber, "integerValue");
  } else if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  }
  return scheme + "://" + host + ":" + std::to_string(port);
}

// The page's origin, set once before the page loads; only the main thread reads it.
std::string& pageOrigin() {
  static std::string origin;
  return origin;
}

BOOL shouldTerminateAfterLastWindowClosed(id, SEL, id) { return kYes; }

// Activation waits for the application to have finished launching: sent before run, it does
// not reliably bring the window forward on recent macOS. From macOS 14 on, activate takes the
// place of activateIgnoringOtherApps:, which is deprecated there.
void applicationDidFinishLaunching(id, SEL, id) {
  id app = send(cls("NSApplication"), "sharedApplication");
  if (send<BOOL>(app, "respondsToSelector:", sel_registerName("activate"))) {
    send<void>(app, "activate");
  } else {
    send<void>(app, "activateIgnoringOtherApps:", kYes);
  }
}

// The window shows the launcher's page and nothing else: a link or script that leads to another
// origin is not followed. New windows need no decision here: without a UI delegate that creates
// a web view, WebKit cancels a navigation that asks for one.
void decidePolicyForNavigationAction(id, SEL, id, id action, PolicyHandler* decisionHandler) {
  const std::string origin = originOf(send(send(action, "request"), "URL"));
  const bool ownOrigin = !origin.empty() && origin == pageOrigin();
  decisionHandler->invoke(decisionHandler,
                          ownOrigin ? kNavigationActionPolicyAllow : kNavigationActionPolicyCancel);
}

// The delegate's methods, with their Objective-C type encodings ("@?" is a block).
struct DelegateMethod {
  const char* selector;
  IMP imp;
  const char* types;
};
const DelegateMethod kDelegateMethods[] = {
    {"applicationShouldTerminateAfterLastWindowClosed:",
     reinterpret_cast<IMP>(&shouldTerminateAfterLastWindowClosed), LORN_BOOL_ENCODING "@:@"},
    {"applicationDidFinishLaunching:", reinterpret_cast<IMP>(&applicationDidFinishLaunching),
     "v@:@"},
    {"webView:decidePolicyForNavigationAction:decisionHandler:",
     reinterpret_cast<IMP>(&decidePolicyForNavigationAction), "v@:@@@?"},
};

// The items have no target: their actions go to the first responder, so they act on the key
// window or on the page's focused text, as the standard items of every Mac app do.
void addItem(id menu, const char* title, const char* action, const char* key) {
  send(menu, "addItemWithTitle:action:keyEquivalent:", str(title), sel_registerName(action),
       str(key));
}

void addSeparator(id menu) {
  send<void>(menu, "addItem:", send(cls("NSMenuItem"), "separatorItem"));
}

// A new menu in the menu bar, shown under its own title.
id addMenu(id menuBar, const char* title) {
  id item = send(cls("NSMenuItem"), "new");
  id menu = send(send(cls("NSMenu"), "alloc"), "initWithTitle:", str(title));
  send<void>(item, "setSubmenu:", menu);
  send<void>(menuBar, "addItem:", item);
  return menu;
}

// The application, Edit and Window menus with the titles and keys macOS gives them in Russian,
// so that ⌘C, ⌘V, ⌘Z and the rest reach the page.
void setMenus(id app) {
  id menuBar = send(cls("NSMenu"), "new");
  // The menu bar shows the application's name over the first menu, whatever its title.
  id appMenu = addMenu(menuBar, "Lorn Merva");
  addItem(appMenu, "Скрыть Lorn Merva", "hide:", "h");
  addItem(appMenu, "Закрыть окно", "performClose:", "w");
  addSeparator(appMenu);
  addItem(appMenu, "Завершить Lorn Merva", "terminate:", "q");

  id editMenu = addMenu(menuBar, "Правка");
  addItem(editMenu, "Отменить", "undo:", "z");
  // An upper-case key equivalent includes Shift: ⇧⌘Z.
  addItem(editMenu, "Повторить", "redo:", "Z");
  addSeparator(editMenu);
  addItem(editMenu, "Вырезать", "cut:", "x");
  addItem(editMenu, "Скопировать", "copy:", "c");
  addItem(editMenu, "Вставить", "paste:", "v");
  addItem(editMenu, "Выбрать все", "selectAll:", "a");

  id windowMenu = addMenu(menuBar, "Окно");
  addItem(windowMenu, "Свернуть", "performMiniaturize:", "m");

  send<void>(app, "setMainMenu:", menuBar);
  // AppKit lists the open windows in this menu.
  send<void>(app, "setWindowsMenu:", windowMenu);
}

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
  for (const DelegateMethod& method : kDelegateMethods) {
    if (!class_addMethod(delegateClass, sel_registerName(method.selector), method.imp,
                         method.types)) {
      return std::unexpected("could not add a method to class LornPanelDelegate");
    }
  }
  objc_registerClassPair(delegateClass);

  id delegate = send(reinterpret_cast<id>(delegateClass), "new");
  send<void>(app, "setDelegate:", delegate);
  send<void>(app, "setActivationPolicy:", kActivationPolicyRegular);

  setMenus(app);

  // Messages to a nil window are ignored, so the nil check can wait until the view exists.
  id window =
      send(send(cls("NSWindow"), "alloc"), "initWithContentRect:styleMask:backing:defer:", kFrame,
           kStyleMask, kBackingBuffered, kNo);
  send<void>(window, "setReleasedWhenClosed:", kNo);
  send<void>(window, "setTitle:", str("Lorn Merva"));
  send<void>(window, "setMinSize:", kMinSize);

  // Every run is a new origin (the launcher picks a new port), so stored cookies, caches and
  // local storage would only pile up: the page's data lives in memory and goes with the window.
  id configuration = send(cls("WKWebViewConfiguration"), "new");
  send<void>(configuration,
             "setWebsiteDataStore:", send(cls("WKWebsiteDataStore"), "nonPersistentDataStore"));
  id view =
      send(send(cls("WKWebView"), "alloc"), "initWithFrame:configuration:", kFrame, configuration);
  if (window == nullptr || view == nullptr) {
    return std::unexpected("could not create launcher window");
  }
  send<void>(window, "setContentView:", view);

  id url = send(cls("NSURL"), "URLWithString:", str(address));
  pageOrigin() = originOf(url);
  // The view holds its navigation delegate weakly; ours lives as long as the process.
  send<void>(view, "setNavigationDelegate:", delegate);
  id request = send(cls("NSURLRequest"), "requestWithURL:", url);
  send(view, "loadRequest:", request);

  send<void>(window, "center");
  send<void>(window, "makeKeyAndOrderFront:", static_cast<id>(nullptr));
  // applicationDidFinishLaunching: activates the application once run has started it.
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
