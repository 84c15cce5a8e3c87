/*
 * Starts a launcher process, takes the bus address from its first output line, and uses it twice:
 * in the environment, for the code under test, and for a separate connection that carries the
 * test's control calls. Those calls go through call(), which blocks for the reply and prints an
 * error to stderr. Callers then return zero, false or an empty list, so a zero may also mean a
 * failed call. When startup fails, control_ stays null and up() tells the test.
 */
#include "dispatch/wayland/portal/tests/portal_bus.h"

#include <cstdio>
#include <cstdlib>

namespace cuevane::dispatch::wayland::portal::testing {
namespace {

constexpr const char* kControlName = "org.cuevane.test.PortalControl";

}  // namespace

// One pointer shared by all derived suites, so a suite's teardown has to clear it before the next
// one calls start().
PortalBus* PortalBusSuite::bus_ = nullptr;

PortalBus::PortalBus(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"--serve"};
  argv.insert(argv.end(), options.begin(), options.end());
  launcher_ =
      std::make_unique<cuevane::testing::ChildProcess>(std::string(CUEVANE_TEST_SUPPORT_DIR) + "/portal/run", argv);
  auto line = launcher_->read_line(std::chrono::seconds(30));
  const std::string prefix = "DBUS_SESSION_BUS_ADDRESS=";
  // rfind from position 0 only tests whether the line starts with the prefix. An address such as
  // unix:path=/x keeps its own equals sign.
  if (!line || line->rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "the portal's bus did not start\n");
    return;
  }
  const std::string address = line->substr(prefix.size());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  GError* error = nullptr;
  // The message bus flag makes GDBus send the Hello that a bus requires before it routes calls.
  control_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (control_ == nullptr) {
    std::fprintf(stderr, "cannot reach the portal's bus: %s\n", error->message);
    g_error_free(error);
  }
}

PortalBus::~PortalBus() {
  if (control_ != nullptr) g_object_unref(control_);
  launcher_->close_stdin();  // the launcher then stops the portal, the backend and the bus
  launcher_->wait_exit(std::chrono::seconds(15));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

GVariant* PortalBus::call(const char* method, GVariant* args, const char* reply_type) {
  if (control_ == nullptr) return nullptr;
  GError* error = nullptr;
  // Waits at most 10 seconds. With a reply_type, a reply of another shape counts as an error, so
  // callers can unpack what they get without checking it. The caller owns the returned reply.
  GVariant* reply = g_dbus_connection_call_sync(
      control_, kControlName, "/org/cuevane/test", "org.cuevane.test.RemoteDesktop", method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "%s failed: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

std::uint32_t PortalBus::call_u(const char* method, GVariant* args) {
  GVariant* reply = call(method, args, "(u)");
  if (reply == nullptr) return 0;
  guint32 value = 0;
  g_variant_get(reply, "(u)", &value);
  g_variant_unref(reply);
  return value;
}

void PortalBus::set_answer(const std::string& answer) {
  if (GVariant* reply = call("SetAnswer", g_variant_new("(s)", answer.c_str()), nullptr)) g_variant_unref(reply);
}

std::uint32_t PortalBus::answer_held(const std::string& answer) {
  return call_u("Answer", g_variant_new("(s)", answer.c_str()));
}

std::uint32_t PortalBus::held() { return call_u("Held"); }
std::uint32_t PortalBus::dialogs() { return call_u("Dialogs"); }
std::uint32_t PortalBus::close_sessions() { return call_u("CloseSessions"); }

bool PortalBus::stop_portal() {
  GVariant* reply = call("StopPortal", nullptr, "(b)");
  if (reply == nullptr) return false;
  gboolean stopped = FALSE;
  g_variant_get(reply, "(b)", &stopped);
  g_variant_unref(reply);
  return stopped;
}

void PortalBus::forget_tokens() {
  if (GVariant* reply = call("ForgetTokens", nullptr, nullptr)) g_variant_unref(reply);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> PortalBus::take_keys() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
  GVariant* reply = call("TakeKeys", nullptr, "(a(uu))");
  if (reply == nullptr) return keys;
  GVariantIter* iter = nullptr;
  // Allocates the iterator, which therefore needs its own free. The pairs are plain integers
  // copied out, so the loop has nothing to release.
  g_variant_get(reply, "(a(uu))", &iter);
  guint32 keysym = 0;
  guint32 state = 0;
  while (g_variant_iter_next(iter, "(uu)", &keysym, &state)) keys.emplace_back(keysym, state);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return keys;
}

std::vector<std::vector<std::string>> PortalBus::select_options() {
  std::vector<std::vector<std::string>> calls;
  GVariant* reply = call("SelectOptions", nullptr, "(aas)");
  if (reply == nullptr) return calls;
  // Each child fetched is a new reference and needs its own unref, besides the one for the reply.
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* names = g_variant_get_child_value(list, i);
    gsize count = 0;
    // Only the array is allocated here; the strings still belong to `names`. They are copied into
    // `calls` before `names` is released, and g_free takes the array alone.
    const gchar** strv = g_variant_get_strv(names, &count);
    calls.emplace_back(strv, strv + count);
    g_free(strv);
    g_variant_unref(names);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

}  // namespace cuevane::dispatch::wayland::portal::testing
