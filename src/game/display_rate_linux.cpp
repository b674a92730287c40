// The display rate from the X server's RandR state, through xcb.
//
// A query runs on the caller's thread and ends by a deadline, kDisplayQueryLimit after it began:
// a stuck X server costs the caller that long at most, and nothing of the query outlives the
// call. The one wait outside the deadline is the name lookup of a display on another host, which
// ends by the resolver's own time limits.
//
// xcb waits without a limit wherever it blocks: in connect(), for the connection setup's answer,
// and in every *_reply call. So the socket is connected here, the setup exchange has a watchdog
// (connectDisplay says why), and every reply is collected with xcb_poll_for_reply once poll() on
// the socket, with the time that is left, has said there is something to read.
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/file_handle.hpp"
#include "game/display_geometry.hpp"
#include "game/display_rate.hpp"
#include "game/display_x11.hpp"

namespace lorn {

namespace {

using Clock = std::chrono::steady_clock;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Windows whose requests go out before their replies are read, at most. A batch is a few KiB
// (56 bytes of requests per window at most), far below a socket's send buffer (208 KiB by
// default on Linux), and the batch before it has been answered, so read: sending never waits for
// a server that stopped reading, and xcb's write, which would wait without a limit, never has to.
constexpr std::size_t kBatch = 128;

// Waits until fd is ready for events (or has failed: the next call on it tells); an error at the
// deadline.
Result<void> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(ErrorKind::timeout, "the display did not answer in time");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno("poll"));
  }
}

// A connected non-blocking socket, or an empty handle when the address refuses; an error at the
// deadline.
Result<FileHandle> connectTo(const sockaddr* address, socklen_t length,
                             Clock::time_point deadline) {
  FileHandle fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return FileHandle();
  if (address->sa_family != AF_UNIX) {
    // The requests go out in small batches that each wait for their replies.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (::connect(fd.get(), address, length) == 0) return fd;
  // A local socket whose server's queue is full says EAGAIN instead of waiting: that server is
  // not taking connections, and the query has no answer.
  if (errno != EINPROGRESS) return FileHandle();
  if (auto ready = waitFor(fd.get(), POLLOUT, deadline); !ready) return fail(ready.error());
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return FileHandle();
  }
  return fd;
}

Result<FileHandle> connectLocal(const std::string& path, bool abstract,
                                Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 >= sizeof address.sun_path) return FileHandle();
  // An abstract name is the path behind a zero byte, without the file name's closing one: the
  // same length either way.
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return connectTo(reinterpret_cast<const sockaddr*>(&address), length, deadline);
}

Result<FileHandle> connectTcp(std::string host, int display, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints.ai_family = AF_INET6;
    hints.ai_flags |= AI_NUMERICHOST;
  }
  if (host.empty()) host = "localhost";
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(6000 + display).c_str(), &hints, &found) != 0) {
    return FileHandle();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fd = connectTo(a->ai_addr, a->ai_addrlen, deadline);
    if (!fd || *fd) return fd;
  }
  return FileHandle();
}

// The socket of the display, found as xcb finds it: a path, the local server's abstract socket
// and then its file, and TCP for a host name (and for a local display without a local socket).
// An empty handle when none of them takes the connection.
Result<FileHandle> openDisplay(const std::string& host, int display, Clock::time_point deadline) {
  if (host.starts_with('/')) return connectLocal(host, false, deadline);
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    for (const bool abstract : {true, false}) {
      auto fd = connectLocal(path, abstract, deadline);
      if (!fd || *fd) return fd;
    }
    if (host == "unix") return FileHandle();
  }
  return connectTcp(host, display, deadline);
}

// The user's MIT-MAGIC-COOKIE-1 for this connection, chosen from the authority file as xcb
// chooses it: by the server's address, and by this host's name for a local or loopback server.
// XDM-AUTHORIZATION-1, which xcb also speaks, is not offered; a server that insists on it
// refuses the connection, and the query has no answer.
struct Authorization {
  std::string name;
  std::string data;
};

Authorization authorizationFor(int fd, int display) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  auto* address = reinterpret_cast<sockaddr*>(&peer);
  if (::getpeername(fd, address, &length) != 0) return {};
  unsigned short family = FamilyLocal;
  const char* bytes = nullptr;
  std::size_t size = 0;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      bytes = reinterpret_cast<const char*>(&a) + 12;
      size = 4;
    } else {
      if (!IN6_IS_ADDR_LOOPBACK(&a)) family = XCB_FAMILY_INTERNET_6;
      bytes = reinterpret_cast<const char*>(&a);
      size = sizeof a;
    }
  } else if (peer.ss_family == AF_INET) {
    bytes = reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    size = 4;
  } else if (peer.ss_family != AF_UNIX) {
    return {};
  }
  if (size == 4) {
    in_addr_t v4 = 0;
    std::memcpy(&v4, bytes, 4);
    if (v4 != htonl(INADDR_LOOPBACK)) family = XCB_FAMILY_INTERNET;
  }
  std::array<char, 256> hostName{};
  if (family == FamilyLocal) {
    if (::gethostname(hostName.data(), hostName.size() - 1) != 0) return {};
    bytes = hostName.data();
    size = std::strlen(hostName.data());
  }
  const std::string number = std::to_string(display);
  char cookieName[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookieName};
  const int nameLengths[] = {static_cast<int>(sizeof cookieName - 1)};
  Xauth* entry = ::XauGetBestAuthByAddr(family, static_cast<unsigned short>(size), bytes,
                                        static_cast<unsigned short>(number.size()), number.data(),
                                        1, names, nameLengths);
  if (entry == nullptr) return {};
  Authorization found{std::string(entry->name, entry->name_length),
                      std::string(entry->data, entry->data_length)};
  ::XauDisposeAuth(entry);
  return found;
}

// An xcb connection to the display DISPLAY names, set up before the deadline, and the root
// window of the screen DISPLAY names.
//
// xcb_connect would wait without a limit twice: in connect(), which a server whose queue is full
// keeps waiting (and a remote one for minutes), and for the server's answer to the connection
// setup, which it reads with poll(-1) and a server that accepted and then stopped never sends.
// So the socket is connected here, non-blocking, with the deadline, and handed to
// xcb_connect_to_fd; for the setup exchange, which xcb does in one call that cannot be bounded
// from the calling thread, a watchdog thread shuts the socket down at the deadline, and xcb's
// poll wakes and fails. The watchdog lives for that one exchange (a round trip) and is joined
// before this returns; every later wait is the caller's own poll().
Result<std::pair<Connection, xcb_window_t>> connectDisplay(Clock::time_point deadline) {
  char* rawHost = nullptr;
  int display = 0;
  int screen = 0;
  if (xcb_parse_display(nullptr, &rawHost, &display, &screen) == 0) {
    return fail(ErrorKind::other, "DISPLAY names no display");
  }
  const std::string host(rawHost);
  std::free(rawHost);

  auto opened = openDisplay(host, display, deadline);
  if (!opened) return fail(opened.error());
  const FileHandle server = std::move(*opened);
  if (!server) return fail(ErrorKind::dial, "could not connect to the display");
  Authorization auth = authorizationFor(server.get(), display);
  xcb_auth_info_t info{static_cast<int>(auth.name.size()), auth.name.data(),
                       static_cast<int>(auth.data.size()), auth.data.data()};
  // xcb gets a descriptor of its own and closes it, also when it fails. This one stays open until
  // the watchdog has been joined, so that the watchdog's shutdown can only ever reach this
  // socket, never one that took over a closed descriptor's number.
  FileHandle forXcb(::fcntl(server.get(), F_DUPFD_CLOEXEC, 0));
  if (!forXcb) return fail(Error::fromErrno("dup"));
  Connection c;
  try {
    std::jthread watchdog([socket = server.get(), deadline](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any woken;
      std::unique_lock lock(mu);
      woken.wait_until(lock, stop, deadline, [] { return false; });
      if (!stop.stop_requested()) ::shutdown(socket, SHUT_RDWR);
    });
    c.reset(xcb_connect_to_fd(forXcb.release(), auth.name.empty() ? nullptr : &info));
  } catch (const std::system_error& e) {
    // No thread for the watchdog: no exchange without a limit either.
    return fail(Error::fromSystem(e.code(), "watchdog thread"));
  }
  if (xcb_connection_has_error(c.get()) != 0)
    return fail(ErrorKind::dial, "the display setup failed");

  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem <= 0) return fail(ErrorKind::other, "the display has no such screen");
  const xcb_window_t root = roots.data->root;
  return std::pair{std::move(c), root};
}

class Query {
 public:
  static Result<Query> open(Clock::time_point deadline) {
    auto connected = connectDisplay(deadline);
    if (!connected) return fail(connected.error());
    return Query(deadline, std::move(connected->first), connected->second);
  }

  Result<int> rate(pid_t pid) {
    // Every RandR request needs the extension's opcode, and xcb would fetch it with a wait of its
    // own that has no limit. Asked for here with a request behind it, it has arrived once that
    // request's reply has: replies come in order.
    xcb_prefetch_extension_data(conn(), &xcb_randr_id);
    if (auto focus = reply(xcb_get_input_focus(conn()), xcb_get_input_focus_reply); !focus) {
      return fail(focus.error());
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn(), &xcb_randr_id);
    if (randr == nullptr || randr->present == 0) return 0;

    // The current configuration, without asking the server to probe its outputs again; both
    // it and the primary output need RandR 1.3.
    const auto versionCookie = xcb_randr_query_version(conn(), 1, 3);
    const auto resourcesCookie = xcb_randr_get_screen_resources_current(conn(), root_);
    const auto primaryCookie = xcb_randr_get_output_primary(conn(), root_);
    const auto version = reply(versionCookie, xcb_randr_query_version_reply);
    if (!version) return fail(version.error());
    if (!*version || (*version)->major_version < 1 ||
        ((*version)->major_version == 1 && (*version)->minor_version < 3)) {
      return 0;
    }
    const auto res = reply(resourcesCookie, xcb_randr_get_screen_resources_current_reply);
    if (!res) return fail(res.error());
    if (!*res) return 0;
    const auto primary = reply(primaryCookie, xcb_randr_get_output_primary_reply);
    if (!primary) return fail(primary.error());

    const auto crtcs = activeCrtcs(**res, *primary ? (*primary)->output : XCB_NONE);
    if (!crtcs) return fail(crtcs.error());
    if (crtcs->empty()) return 0;

    // The primary comes first, as the main screen heads the screen list elsewhere; a window that
    // overlaps several displays equally, or none, stays on it.
    std::size_t chosen = 0;
    if (pid > 0) {
      const auto window = frontmostWindow(pid);
      if (!window) return fail(window.error());
      if (*window) {
        std::vector<DisplayRect> bounds;
        for (const Crtc& c : *crtcs) bounds.push_back(c.bounds);
        chosen = displayShowing(**window, bounds);
      }
    }
    return modeRate(**res, (*crtcs)[chosen].mode);
  }

  // The bounds of the process's frontmost ordinary window, nullopt when it shows none.
  Result<std::optional<DisplayRect>> frontmostWindow(pid_t pid) {
    const auto atoms = internAtoms();
    if (!atoms) return fail(atoms.error());
    const auto listed = windowsFrontFirst(*atoms);
    if (!listed) return fail(listed.error());
    const std::vector<xcb_window_t>& windows = *listed;
    // In front-to-back batches: the owners of a batch, then the details of those the process
    // owns, the first that passes is the answer.
    for (std::size_t begin = 0; begin < windows.size(); begin += kBatch) {
      const std::size_t end = std::min(windows.size(), begin + kBatch);
      std::vector<xcb_get_property_cookie_t> owners;
      for (std::size_t i = begin; i < end; ++i) {
        owners.push_back(
            xcb_get_property(conn(), 0, windows[i], atoms->pid, XCB_ATOM_CARDINAL, 0, 1));
      }
      struct Candidate {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t type;
        xcb_translate_coordinates_cookie_t position;
      };
      std::vector<Candidate> candidates;
      for (std::size_t i = begin; i < end; ++i) {
        const auto property = reply(owners[i - begin], xcb_get_property_reply);
        if (!property) return fail(property.error());
        const std::vector<std::uint32_t> owner = values32(property->get(), XCB_ATOM_CARDINAL);
        if (owner.empty() || owner.front() != static_cast<std::uint32_t>(pid)) continue;
        const xcb_window_t w = windows[i];
        candidates.push_back({xcb_get_window_attributes(conn(), w), xcb_get_geometry(conn(), w),
                              xcb_get_property(conn(), 0, w, atoms->type, XCB_ATOM_ATOM, 0, 1),
                              xcb_translate_coordinates(conn(), w, root_, 0, 0)});
      }
      for (const Candidate& c : candidates) {
        // A window that vanished since it was listed answers errors: it is skipped.
        const auto attributes = reply(c.attributes, xcb_get_window_attributes_reply);
        if (!attributes) return fail(attributes.error());
        const auto geometry = reply(c.geometry, xcb_get_geometry_reply);
        if (!geometry) return fail(geometry.error());
        const auto type = reply(c.type, xcb_get_property_reply);
        if (!type) return fail(type.error());
        const auto position = reply(c.position, xcb_translate_coordinates_reply);
        if (!position) return fail(position.error());
        const auto& a = *attributes;
        const auto& g = *geometry;
        const auto& p = *position;
        if (!a || !g) continue;
        if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->override_redirect != 0 || g->width == 0) {
          continue;
        }
        if (!ordinaryType(values32(type->get(), XCB_ATOM_ATOM), *atoms)) continue;
        // Not on the root's screen: no position in its coordinates.
        if (!p || p->same_screen == 0) continue;
        return DisplayRect{p->dst_x, p->dst_y, g->width, g->height};
      }
    }
    return std::nullopt;
  }

 private:
  struct Crtc {
    DisplayRect bounds;
    xcb_randr_mode_t mode = XCB_NONE;
  };

  struct Atoms {
    xcb_atom_t pid = XCB_NONE;
    xcb_atom_t stacking = XCB_NONE;
    xcb_atom_t wmState = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    xcb_atom_t normal = XCB_NONE;
    xcb_atom_t dialog = XCB_NONE;
  };

  Query(Clock::time_point deadline, Connection c, xcb_window_t root)
      : deadline_(deadline), c_(std::move(c)), root_(root) {}

  xcb_connection_t* conn() const { return c_.get(); }

  // The reply to a request sent before, null when the server answered it with an error; an error
  // when the connection broke or the deadline passed first. The request's own *_reply function
  // only names the reply type: it is never called, since it would wait without a limit. Sends
  // what xcb holds back first, which xcb_poll_for_reply does not.
  template <class Reply, class Cookie>
  Result<Owned<Reply>> reply(Cookie cookie,
                             Reply* (*)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    if (xcb_flush(conn()) <= 0) return fail(ErrorKind::closed, "the display connection broke");
    for (;;) {
      void* answer = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(conn(), cookie.sequence, &answer, &error) != 0) {
        std::free(error);
        if (answer == nullptr && xcb_connection_has_error(conn()) != 0) {
          return fail(ErrorKind::closed, "the display connection broke");
        }
        return Owned<Reply>(static_cast<Reply*>(answer));
      }
      if (xcb_connection_has_error(conn()) != 0)
        return fail(ErrorKind::closed, "the display connection broke");
      if (auto ready = waitFor(xcb_get_file_descriptor(conn()), POLLIN, deadline_); !ready) {
        return fail(ready.error());
      }
    }
  }

  // The lit CRTCs in the server's order, the primary output's moved to the front.
  Result<std::vector<Crtc>> activeCrtcs(const xcb_randr_get_screen_resources_current_reply_t& res,
                                        xcb_randr_output_t primaryOutput) {
    const xcb_randr_crtc_t* ids = xcb_randr_get_screen_resources_current_crtcs(&res);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(&res);
    std::optional<xcb_randr_get_output_info_cookie_t> primaryCookie;
    if (primaryOutput != XCB_NONE) {
      primaryCookie = xcb_randr_get_output_info(conn(), primaryOutput, res.config_timestamp);
    }
    // A CRTC per output at most: a handful, one batch.
    std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
    for (int i = 0; i < count; ++i) {
      cookies.push_back(xcb_randr_get_crtc_info(conn(), ids[i], res.config_timestamp));
    }
    xcb_randr_crtc_t primary = XCB_NONE;
    if (primaryCookie) {
      const auto info = reply(*primaryCookie, xcb_randr_get_output_info_reply);
      if (!info) return fail(info.error());
      if (*info) primary = (*info)->crtc;
    }
    std::vector<Crtc> list;
    for (int i = 0; i < count; ++i) {
      const auto info = reply(cookies[static_cast<std::size_t>(i)], xcb_randr_get_crtc_info_reply);
      if (!info) return fail(info.error());
      const auto& c = *info;
      if (!c || c->mode == XCB_NONE || c->width == 0 || c->height == 0) continue;
      const Crtc crtc{{c->x, c->y, c->width, c->height}, c->mode};
      if (ids[i] == primary) {
        list.insert(list.begin(), crtc);
      } else {
        list.push_back(crtc);
      }
    }
    return list;
  }

  static int modeRate(const xcb_randr_get_screen_resources_current_reply_t& res,
                      xcb_randr_mode_t id) {
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(&res);
    const int count = xcb_randr_get_screen_resources_current_modes_length(&res);
    for (int i = 0; i < count; ++i) {
      const xcb_randr_mode_info_t& m = modes[i];
      if (m.id != id) continue;
      return modeRefreshRate(m.dot_clock, m.htotal, m.vtotal,
                             (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0,
                             (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0);
    }
    return 0;
  }

  // The property's values as 32-bit items, empty when missing, failed or of another type.
  static std::vector<std::uint32_t> values32(const xcb_get_property_reply_t* property,
                                             xcb_atom_t type) {
    if (property == nullptr || property->type != type || property->format != 32) return {};
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(property));
    return std::vector<std::uint32_t>(items, items + property->value_len);
  }

  Result<Atoms> internAtoms() {
    auto intern = [this](std::string_view name) {
      return xcb_intern_atom(conn(), 0, static_cast<std::uint16_t>(name.size()), name.data());
    };
    const std::array cookies = {intern("_NET_WM_PID"),
                                intern("_NET_CLIENT_LIST_STACKING"),
                                intern("WM_STATE"),
                                intern("_NET_WM_WINDOW_TYPE"),
                                intern("_NET_WM_WINDOW_TYPE_NORMAL"),
                                intern("_NET_WM_WINDOW_TYPE_DIALOG")};
    std::array<xcb_atom_t, cookies.size()> found{};
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      const auto atom = reply(cookies[i], xcb_intern_atom_reply);
      if (!atom) return fail(atom.error());
      found[i] = *atom ? (*atom)->atom : XCB_NONE;
    }
    return Atoms{found[0], found[1], found[2], found[3], found[4], found[5]};
  }

  // Top-level windows from the front backwards: the window manager's stacking list when it keeps
  // one, else the root's children, whose order is the stacking order from the bottom.
  Result<std::vector<xcb_window_t>> windowsFrontFirst(const Atoms& atoms) {
    // Both asked at once; the tree is only read when there is no list.
    const auto stackingCookie =
        xcb_get_property(conn(), 0, root_, atoms.stacking, XCB_ATOM_WINDOW, 0, 1 << 16);
    const auto treeCookie = xcb_query_tree(conn(), root_);
    const auto property = reply(stackingCookie, xcb_get_property_reply);
    if (!property) return fail(property.error());
    const std::vector<std::uint32_t> stacking = values32(property->get(), XCB_ATOM_WINDOW);
    if (!stacking.empty()) return std::vector<xcb_window_t>(stacking.rbegin(), stacking.rend());
    const auto tree = reply(treeCookie, xcb_query_tree_reply);
    if (!tree) return fail(tree.error());
    if (!*tree) return std::vector<xcb_window_t>();
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    std::vector<xcb_window_t> frames(children,
                                     children + xcb_query_tree_children_length(tree->get()));
    std::reverse(frames.begin(), frames.end());
    return clientsOf(frames, atoms);
  }

  // A reparenting manager without a stacking list puts each client inside its frame; the client
  // is the window that carries WM_STATE: per frame, the first such window breadth first, down to
  // the frame's grandchildren, else the frame itself. All frames are searched together, a level
  // at a time.
  Result<std::vector<xcb_window_t>> clientsOf(std::vector<xcb_window_t> frames,
                                              const Atoms& atoms) {
    struct Search {
      std::vector<xcb_window_t> level;
      std::vector<xcb_window_t> next;
      bool done = false;
    };
    std::vector<Search> searches;
    for (xcb_window_t frame : frames) searches.push_back({{frame}, {}, false});
    // (search, window) pairs of one level, in the order the search visits them.
    std::vector<std::pair<std::size_t, xcb_window_t>> visits;
    for (int depth = 0; depth < 3; ++depth) {
      visits.clear();
      for (std::size_t s = 0; s < searches.size(); ++s) {
        if (searches[s].done) continue;
        for (xcb_window_t w : searches[s].level) visits.emplace_back(s, w);
        searches[s].next.clear();
      }
      if (visits.empty()) break;
      for (std::size_t begin = 0; begin < visits.size(); begin += kBatch) {
        const std::size_t end = std::min(visits.size(), begin + kBatch);
        std::vector<std::pair<xcb_get_property_cookie_t, xcb_query_tree_cookie_t>> cookies;
        for (std::size_t i = begin; i < end; ++i) {
          const xcb_window_t w = visits[i].second;
          cookies.emplace_back(xcb_get_property(conn(), 0, w, atoms.wmState, XCB_ATOM_ANY, 0, 0),
                               xcb_query_tree(conn(), w));
        }
        for (std::size_t i = begin; i < end; ++i) {
          Search& search = searches[visits[i].first];
          const auto stateReply = reply(cookies[i - begin].first, xcb_get_property_reply);
          if (!stateReply) return fail(stateReply.error());
          const auto treeReply = reply(cookies[i - begin].second, xcb_query_tree_reply);
          if (!treeReply) return fail(treeReply.error());
          const auto& state = *stateReply;
          const auto& tree = *treeReply;
          if (search.done) continue;
          if (state && state->type != XCB_NONE) {
            frames[visits[i].first] = visits[i].second;
            search.done = true;
            continue;
          }
          if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            search.next.insert(search.next.end(), children,
                               children + xcb_query_tree_children_length(tree.get()));
          }
        }
      }
      for (Search& search : searches) {
        if (!search.done) search.level = std::move(search.next);
      }
    }
    return frames;
  }

  // Ordinary windows: managed (not override-redirect, as menus and tooltips are), of no special
  // type (docks, desktops, menus, notifications are not where the game is shown).
  static bool ordinaryType(const std::vector<std::uint32_t>& types, const Atoms& atoms) {
    if (types.empty()) return true;
    return types.front() == atoms.normal || types.front() == atoms.dialog;
  }

  Clock::time_point deadline_;
  Connection c_;
  xcb_window_t root_ = XCB_NONE;
};

// Runs fn on a query of its own, bounded by the display query limit; fallback when there is no
// display, it breaks or it does not answer in time. Every error of a query means one of those:
// the errors' texts are for whoever reads this code, and no caller gets them.
template <class T, class Fn>
T withQuery(T fallback, Fn fn) {
  auto query = Query::open(Clock::now() + kDisplayQueryLimit);
  if (!query) return fallback;
  return fn(*query).value_or(fallback);
}

}  // namespace

std::optional<DisplayRect> frontmostWindowBounds(pid_t pid) {
  return withQuery(std::optional<DisplayRect>(),
                   [pid](Query& q) { return q.frontmostWindow(pid); });
}

int displayRate(const Context&, pid_t pid) {
  // The query keeps its own limit through poll() on the connection; the X protocol gives no way
  // to stop a query half-way that would be worth a context's wake-up.
  return withQuery(0, [pid](Query& q) { return q.rate(pid); });
}

}  // namespace lorn
