#include "host/shell/gtk/gtk_shell.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would shadow cuevane::Status
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "host/app_identity.h"
#include "host/shell/gtk/gtk_tray.h"
#include "host/shell/gtk/page_scheme.h"
#include "host/sidecar/service_locator.h"

namespace cuevane::host {
namespace {

constexpr int kWindowWidth = 644;
constexpr int kWindowHeight = 520;
constexpr int kMinWidth = 360;
constexpr int kMinHeight = 420;
constexpr const char* kPresentAction = "present-with-token";

// Set in tests and benchmarks: the shell reports on standard error when the page has loaded and
// painted, so a test can see the page without looking at pixels.
bool report_page_events() {
  const char* value = std::getenv("CUEVANE_REPORT_PAGE_EVENTS");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// After two animation frames the first paint has happened.
constexpr const char* kPaintProbe = R"JS(
(function () {
  var csp;
  try { eval('1'); csp = 'eval-allowed'; } catch (e) { csp = 'eval-blocked'; }
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    window.webkit.messageHandlers.cuevaneProbe.postMessage(JSON.stringify({
      title: document.title, csp: csp,
      elements: document.body ? document.body.getElementsByTagName('*').length : 0
    }));
  }); });
})();
)JS";

// The product's icons beside a build of the host (the installed ones are in the icon theme).
std::filesystem::path icon_folder() {
  auto executable = own_executable_path();
  if (!executable) return {};
  std::error_code error;
  auto folder = std::filesystem::canonical(executable->parent_path() / kIconFolderFromBin, error);
  return error ? std::filesystem::path() : folder;
}

// The web view keeps the page's storage (the chosen target, the black-screen state) in folders
// named after the program, which used to be the executable's name: move them to the new name once.
void move_page_storage(const char* old_name) {
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    std::filesystem::path old_folder = std::filesystem::path(base) / old_name;
    std::filesystem::path new_folder = std::filesystem::path(base) / kAppId;
    std::error_code error;
    if (std::filesystem::is_directory(old_folder, error) && !std::filesystem::exists(new_folder, error)) {
      std::filesystem::rename(old_folder, new_folder, error);
    }
  }
}

// A launcher hands its consent to bring a window forward to the program it starts as
// XDG_ACTIVATION_TOKEN (Wayland's xdg-activation) or DESKTOP_STARTUP_ID (startup notification,
// which GTK 3 also uses as that token). GTK 3 knows only the second, and reads it before main():
// the first is taken here, and kept from the programs this one starts.
std::string take_activation_token() {
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  std::string taken = token != nullptr ? token : "";
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  return g_utf8_validate(taken.c_str(), -1, nullptr) ? taken : std::string();
}

// Lets the next window activation on a Wayland display use the launcher's token.
void use_activation_token(const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (!token.empty() && display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#else
  (void)token;
#endif
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was ended";
  }
}

std::string js_string(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

std::string js_string(WebKitJavascriptResult* result) {
  return js_string(webkit_javascript_result_get_js_value(result));
}

class GtkShell final : public Shell {
 public:
  int run(ShellHandlers& handlers) override;
  Status create_tray(const TrayConfig& config) override;
  Status set_tray_status(TrayState state, const std::string& tooltip) override;
  bool has_main_window() override { return window_ != nullptr; }
  Status show_main_window() override;
  Status focus_main_window() override;
  void activate_application() override;
  void request_exit(int status) override;
  void evaluate_in_page(const std::string& script) override;
  void confirm(const std::string& title, const std::string& message, std::function<void(bool)> done) override;
  UiPoster ui_poster() override;

 private:
  void build_window();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
  static void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_reload_page(gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static void on_present_with_token(GSimpleAction*, GVariant* token, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_exit_signal(gpointer self);
  void follow_activity(GtkWidget* window);
  static void on_activity_changed(GObject*, GParamSpec*, gpointer self);

  ShellHandlers* handlers_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GtkApplication* application_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkTray> tray_;
  // Reloads after the web process ended: at once, then with a growing pause while it keeps ending.
  gint64 last_reload_us_ = 0;
  guint reload_delay_ms_ = 0;
  guint reload_source_ = 0;
  std::string launch_token_;  // XDG_ACTIVATION_TOKEN, as this copy was started with it
  bool exiting_ = false;
  bool probing_ = false;
  bool forward_activation_ = false;  // a copy that is not the first asked the first to come forward
  bool own_window_active_ = false;   // as last told to the handlers
  int exit_status_ = 0;
};

int GtkShell::run(ShellHandlers& handlers) {
  handlers_ = &handlers;
  // WebKit's DMA-BUF renderer leaves the view blank where no GPU buffer sharing works (virtual
  // displays, some drivers); the shared-memory path works everywhere. The user may still choose.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The program name becomes the window's WM_CLASS (and app id): the desktop matches it to the
  // desktop entry, which carries the same identifier.
  g_set_prgname(kAppId);
  g_set_application_name("Cuevane");
  move_page_storage("cuevane-desktop-app");
  launch_token_ = take_activation_token();
  if (!gtk_init_check(nullptr, nullptr)) {
    // GTK takes the Wayland display first where one is named, the X display otherwise.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    const char* named = wayland != nullptr && *wayland != '\0' ? wayland : display;
    std::fprintf(stderr, "error while building Cuevane: cannot open display %s\n", named ? named : "(unset)");
    return 1;
  }
  gdk_set_program_class(kAppId);  // after gtk_init, which derives a capitalised one
  // Registering on the session bus makes the first copy the one the desktop activates; a later
  // copy finds itself remote and forwards its activation there (the lock still decides who runs).
  // Without a session bus the application simply runs unregistered.
  application_ = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::fprintf(stderr, "error while building Cuevane: %s\n", error->message);
    g_error_free(error);
    g_object_unref(application_);
    return 1;
  }
  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
  // A second copy started with a launcher's token passes it on this way (GTK passes on only the
  // other kind), so that this copy's window may come forward on a Wayland desktop.
  GSimpleAction* present = g_simple_action_new(kPresentAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(present, "activate", G_CALLBACK(on_present_with_token), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(present));
  g_object_unref(present);
  use_activation_token(launch_token_);  // for this copy's own first window
  loop_ = g_main_loop_new(nullptr, FALSE);
  probing_ = report_page_events();
  build_window();
  g_unix_signal_add(SIGINT, on_exit_signal, this);
  g_unix_signal_add(SIGTERM, on_exit_signal, this);

  auto setup = handlers.on_setup();
  if (!setup) {
    std::fprintf(stderr, "Cuevane could not start: %s\n", setup.error().text().c_str());
    gtk_widget_destroy(window_);
    g_object_unref(application_);
    return 1;
  }
  // A second copy asked to exit during set-up: its page never loads, so it never starts a service.
  if (!exiting_) {
    if (probing_) std::fprintf(stderr, "cuevane-probe: set-up done\n");
    webkit_web_view_load_uri(view_, kPageUri);
    g_main_loop_run(loop_);
  }
  handlers.on_exit_requested();
  handlers.on_exit();
  if (reload_source_ != 0) g_source_remove(reload_source_);
  if (window_ != nullptr) gtk_widget_destroy(window_);
  tray_.reset();
  // A copy that is not the first: g_application_run on it sends the activation to the first copy,
  // waits until the message has left, and unregisters from the bus (dropping the application
  // without that leaves its D-Bus registration behind, and GLib warns). It returns at once.
  if (g_application_get_is_remote(G_APPLICATION(application_)) && forward_activation_) {
    // A launcher's XDG_ACTIVATION_TOKEN goes first (GTK passes on only the other kind), so the
    // first copy's window may come forward with it on a Wayland desktop.
    if (!launch_token_.empty() && g_action_group_has_action(G_ACTION_GROUP(application_), kPresentAction)) {
      g_action_group_activate_action(G_ACTION_GROUP(application_), kPresentAction,
                                     g_variant_new_string(launch_token_.c_str()));
    }
    char name[] = "cuevane-desktop-app";
    char* argv[] = {name, nullptr};
    g_application_run(G_APPLICATION(application_), 1, argv);
  }
  g_object_unref(application_);
  g_main_loop_unref(loop_);
  return exit_status_;
}

void GtkShell::build_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_page_scheme(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Calls that carry their own reply are answered through it: one message back to the page
  // instead of a script it must parse and run, and whose result it sends back for nothing.
  g_signal_connect(content, "script-message-with-reply-received::cuevane", G_CALLBACK(on_page_call), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "cuevane", nullptr)) {
    g_signal_connect(content, "script-message-received::cuevane", G_CALLBACK(on_page_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "cuevane");
  }
  if (probing_) {
    g_signal_connect(content, "script-message-received::cuevaneProbe", G_CALLBACK(on_probe_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "cuevaneProbe");
  }
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, probing_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // The page is an application, not a document: no Back/Reload/Inspect menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  // The icons of a build folder (installed ones come from the icon theme).
  std::filesystem::path icons = icon_folder();
  if (!icons.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  gtk_window_set_default_icon_name(kAppId);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!g_application_get_is_remote(G_APPLICATION(application_))) {
    gtk_window_set_application(GTK_WINDOW(window_), application_);
  }
  gtk_window_set_title(GTK_WINDOW(window_), "Cuevane");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  follow_activity(window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                   }),
                   this);
}

// Keys for "the focused window" must never type into Cuevane itself; the desktop may not say which
// app is in front (Wayland without a window list), but GTK knows when one of ours has the focus.
void GtkShell::follow_activity(GtkWidget* window) {
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_activity_changed), this);
  // A window destroyed while it has the focus may never say it lost it (the focus can go to
  // another app instead of our main window): look again once it is gone.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     g_idle_add(
                         +[](gpointer shell) -> gboolean {
                           on_activity_changed(nullptr, nullptr, shell);
                           return G_SOURCE_REMOVE;
                         },
                         self);
                   }),
                   this);
}

void GtkShell::on_activity_changed(GObject*, GParamSpec*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_) return;
  bool active = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && !active; item = item->next) {
    active = gtk_window_is_active(GTK_WINDOW(item->data));
  }
  g_list_free(windows);
  if (active == shell->own_window_active_) return;
  shell->own_window_active_ = active;
  shell->handlers_->on_own_window_active(active);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShell*>(self)->handlers_->on_window_close_requested();
  return FALSE;  // the close goes ahead
}

void GtkShell::on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_) return;
  shell->handlers_->on_page_message(js_string(result), {});
}

// The reply and the script context its value is made in, kept until the call is answered.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

gboolean GtkShell::on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_) return TRUE;
  auto pending = std::make_shared<PendingReply>(reply, value);
  shell->handlers_->on_page_message(js_string(value),
                                    [pending](const std::string& answer) { pending->answer(answer); });
  return TRUE;
}

void GtkShell::on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  std::fprintf(stderr, "cuevane-probe: first-paint %s\n", js_string(result).c_str());
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (!static_cast<GtkShell*>(self)->probing_) return;
  if (event == WEBKIT_LOAD_COMMITTED) std::fprintf(stderr, "cuevane-probe: page-committed\n");
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fprintf(stderr, "cuevane-probe: page-loaded %s\n", webkit_web_view_get_uri(view));
  webkit_web_view_evaluate_javascript(view, kPaintProbe, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The page is the whole user interface: when its web process dies (a crash inside the engine),
// load it again; its state comes back from the desktop service, which keeps running.
void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A page that takes its process down again and again must not spin the machine.
  constexpr guint kMaxDelayMs = 30000;
  gint64 now = g_get_monotonic_time();
  bool soon_after_reload = shell->last_reload_us_ != 0 && now - shell->last_reload_us_ < 10 * G_USEC_PER_SEC;
  shell->reload_delay_ms_ = soon_after_reload ? std::min(kMaxDelayMs, std::max(1000u, shell->reload_delay_ms_ * 2)) : 0;
  std::fprintf(stderr, "Cuevane: the window's web process %s; reloading the page%s.\n", termination_reason(reason),
               shell->reload_delay_ms_ > 0 ? " shortly" : "");
  if (shell->probing_) std::fprintf(stderr, "cuevane-probe: web-process-terminated\n");
  shell->handlers_->on_page_gone();
  if (shell->reload_source_ != 0) g_source_remove(shell->reload_source_);
  shell->reload_source_ = g_timeout_add(shell->reload_delay_ms_, on_reload_page, shell);
}

gboolean GtkShell::on_reload_page(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->reload_source_ = 0;
  shell->last_reload_us_ = g_get_monotonic_time();
  if (shell->view_ != nullptr && !shell->exiting_) webkit_web_view_load_uri(shell->view_, kPageUri);
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // The window only ever shows the compiled-in page.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || std::string(uri).rfind("cuevane://localhost/", 0) != 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::on_exit_signal(gpointer self) {
  static_cast<GtkShell*>(self)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

Status GtkShell::create_tray(const TrayConfig& config) {
  auto tray = GtkTray::create(
      config, [this](std::string_view id) { handlers_->on_tray_menu_item(id); }, icon_folder());
  if (!tray) return Err{tray.error()};
  tray_ = std::move(*tray);
  return Ok{};
}

Status GtkShell::set_tray_status(TrayState state, const std::string& tooltip) {
  if (!tray_) return Err{"The tray item does not exist."};
  tray_->set_status(state, tooltip);
  return Ok{};
}

// Brings the window up, out of its minimised state, to the front with the keyboard focus. A tray
// menu click carries no event time; without one, a window manager that prevents focus stealing
// would only mark the window as wanting attention, so the X server's current time stands in.
void present(GtkWidget* window) {
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (time == GDK_CURRENT_TIME && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    time = gdk_x11_get_server_time(gdk_window);
  }
#endif
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present_with_time(GTK_WINDOW(window), time);
}

Status GtkShell::show_main_window() {
  if (window_ == nullptr) return Err{"The main window does not exist."};
  gtk_widget_show_all(window_);
  return Ok{};
}

Status GtkShell::focus_main_window() {
  if (window_ == nullptr) return Err{"The main window does not exist."};
  present(window_);
  return Ok{};
}

void GtkShell::activate_application() {
  if (g_application_get_is_remote(G_APPLICATION(application_))) {
    forward_activation_ = true;  // sent as this copy ends (see run)
    return;
  }
  if (window_ != nullptr && gtk_widget_get_visible(window_)) present(window_);
}

void GtkShell::on_present_with_token(GSimpleAction*, GVariant* token, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_ || shell->handlers_ == nullptr) return;
  use_activation_token(g_variant_get_string(token, nullptr));
  shell->handlers_->on_activated();
}

void GtkShell::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->exiting_ && shell->handlers_ != nullptr) shell->handlers_->on_activated();
}

void GtkShell::request_exit(int status) {
  if (!exiting_) exit_status_ = status;
  exiting_ = true;
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkShell::evaluate_in_page(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::confirm(const std::string& title, const std::string& message, std::function<void(bool)> done) {
  GtkWidget* dialog =
      gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr,
                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  follow_activity(dialog);
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

UiPoster GtkShell::ui_poster() {
  // Touches nothing of the shell, so relay threads may keep it past the shell's end.
  return [](std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace cuevane::host
