// lorn-merva for Linux: shows the launcher's page in one GTK window with a WebKit view. The
// launcher reads our exit as "the user is done": 0 when the window was closed or the program quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"

namespace {

constexpr int kWidth = 980;
constexpr int kHeight = 610;
constexpr int kMinWidth = 680;
constexpr int kMinHeight = 440;

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The origin (scheme, host, port) of an address, or an empty string when it has none; "about:",
// "data:" and the like never match the page's origin.
std::string originOf(const char* address) {
  // Normalising gives "http://host/" its default port 80, as the web engine writes it.
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (uri == nullptr) return {};
  std::string origin;
  if (g_uri_get_host(uri) != nullptr) {
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    origin = std::string(scheme) + "://" + g_uri_get_host(uri) + ":" +
             std::to_string(g_uri_get_port(uri));
    g_free(scheme);
  }
  g_uri_unref(uri);
  return origin;
}

// The window shows the launcher's page and nothing else: a link or script that leads elsewhere
// is not followed, and nothing opens a second window.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer pageOrigin) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string origin = target != nullptr ? originOf(target) : std::string();
  if (origin.empty() || origin != *static_cast<const std::string*>(pageOrigin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* addMenuItem(GtkWidget* menu, GtkAccelGroup* accel, const char* title, guint key) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

int main(int argc, char** argv) {
  // The address is checked before anything else runs, so a wrong command line never opens a
  // window or touches the display.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto address = lorn::window_host::checkLauncherAddress(args);
  if (!address) return fail(address.error());

  g_set_prgname("lorn-merva");
  g_set_application_name("Lorn Merva");
  // GTK must not read options from our command line: its only argument is the address.
  if (!gtk_init_check(nullptr, nullptr)) return fail("could not create launcher window");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Lorn Merva");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Closing the only window ends the program; "destroy" also follows the window manager's close.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* menuBar = gtk_menu_bar_new();
  GtkWidget* appItem = gtk_menu_item_new_with_label("Lorn Merva");
  GtkWidget* appMenu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(appMenu), accel);
  GtkWidget* closeItem = addMenuItem(appMenu, accel, "Закрыть окно", GDK_KEY_w);
  g_signal_connect_swapped(closeItem, "activate", G_CALLBACK(gtk_window_close), window);
  GtkWidget* quitItem = addMenuItem(appMenu, accel, "Завершить Lorn Merva", GDK_KEY_q);
  g_signal_connect(quitItem, "activate", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(appItem), appMenu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), appItem);

  // The page needs no storage: an ephemeral context leaves no cookies, caches or local storage
  // behind. The web processes stay in WebKit's own sandbox.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  if (view == nullptr) return fail("could not create launcher window");
  // The page is a flat panel that gains nothing from GPU compositing, while on machines that
  // only have software GL the compositor holds the first paint back by seconds (tens of seconds
  // on a busy machine) and costs some 60 MiB more.
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const std::string pageOrigin = originOf(address->c_str());
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy),
                   const_cast<std::string*>(&pageOrigin));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menuBar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address->c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
