/*
 * Runs a private GLib main loop on one thread and keeps the channel's bus connection there.
 * Start-up is a chain of callbacks on that loop: run() connects, connected() asks for the portal's
 * properties, and probed() settles on no portal or idle and may start an attempt. Other threads
 * meet the loop through phase_, session_ and bus_, under mutex_. Key events go out as blocking
 * calls on the caller's thread, and a failed one is handed back to the loop.
 */
#include "dispatch/wayland/portal/portal_channel.h"

#include <vector>

#include "dispatch/wayland/portal/portal_keyboard_channel.h"

namespace cuevane::dispatch::wayland::portal {
namespace {

constexpr Keysym kShiftL = 0xffe1;
constexpr Keysym kControlL = 0xffe3;

// Command means Control on Linux; both ask for one Control key.
std::vector<Keysym> modifier_keysyms(std::uint64_t modifiers) {
  std::vector<Keysym> held;
  if (modifiers & (kModifierControl | kModifierCommand)) held.push_back(kControlL);
  if (modifiers & kModifierShift) held.push_back(kShiftL);
  return held;
}

}  // namespace

PortalKeyboardChannel::PortalKeyboardChannel(std::optional<std::filesystem::path> token_file) {
  if (token_file) tokens_.emplace(std::move(*token_file));
  // Started in the body, once all members are built: thread_ is declared before mutex_ and phase_,
  // so starting it in its initializer would let run() use members that do not exist yet.
  thread_ = std::thread([this] { run(); });
}

PortalKeyboardChannel::~PortalKeyboardChannel() {
  g_main_context_invoke(
      context_,
      +[](gpointer self) -> gboolean {
        static_cast<PortalKeyboardChannel*>(self)->stop();
        return G_SOURCE_REMOVE;
      },
      this);
  thread_.join();
  if (bus_ != nullptr) g_object_unref(bus_);  // the portal ends the sessions of a client that leaves
  g_object_unref(cancellable_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void PortalKeyboardChannel::run() {
  // GDBus delivers async results and signals to the context that was the thread default when the
  // call or subscription was made; this makes it the channel's own.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
  if (address == nullptr) {
    g_error_free(error);
    set_phase(Phase::kNoPortal);
  } else {
    // Counts the callbacks still owed. An async call that carries a pointer to the channel raises
    // it first, and its callback lowers it first.
    ++calls_in_flight_;
    // A connection of its own, not the process's shared one, so that releasing it in the
    // destructor really leaves the bus. The message-bus flag makes GDBus say Hello, which yields
    // the unique name connected() reads.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_,
        +[](GObject*, GAsyncResult* result, gpointer self) {
          static_cast<PortalKeyboardChannel*>(self)->connected(result);
        },
        this);
    g_free(address);
  }
  g_main_loop_run(loop_);
  // Cancelled calls still report back; they must find the channel alive.
  while (calls_in_flight_ > 0) g_main_context_iteration(context_, TRUE);
  g_main_context_pop_thread_default(context_);
}

void PortalKeyboardChannel::stop() {
  // Cancelling makes pending calls finish early with an error, so run() does not wait out their
  // full time bound after the loop quits.
  g_cancellable_cancel(cancellable_);
  forget_request();
  if (closed_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
  closed_subscription_ = 0;
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  name_watch_ = 0;
  g_main_loop_quit(loop_);
}

void PortalKeyboardChannel::set_phase(Phase phase) {
  {
    std::lock_guard lock(mutex_);
    phase_ = phase;
    // Any other phase drops the handle, so code that still has to close the session must copy it
    // before calling this.
    if (phase != Phase::kRequesting && phase != Phase::kLive) session_.clear();
  }
  changed_.notify_all();
}

void PortalKeyboardChannel::connected(GAsyncResult* result) {
  --calls_in_flight_;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (bus == nullptr) {
    g_error_free(error);
    set_phase(Phase::kNoPortal);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    bus_ = bus;
  }
  std::string unique = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
  // Request paths spell the caller this way: ':1.42' becomes '1_42'.
  for (char& c : unique) c = c == '.' ? '_' : c;
  sender_part_ = unique;
  ++calls_in_flight_;
  g_dbus_connection_call(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kRemoteDesktop),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kCallBoundMs, cancellable_,
      +[](GObject*, GAsyncResult* answer, gpointer self) { static_cast<PortalKeyboardChannel*>(self)->probed(answer); },
      this);
}

void PortalKeyboardChannel::probed(GAsyncResult* result) {
  --calls_in_flight_;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus_, result, &error);
  if (reply == nullptr) {
    g_error_free(error);
    set_phase(Phase::kNoPortal);
    return;
  }
  GVariant* properties = g_variant_get_child_value(reply, 0);
  // Stays 0 when the property is absent or of another type, which reads as no keyboard. Device
  // types 3 pass the test below, since 3 & 1 is 1; 2 does not.
  guint32 devices = 0;
  g_variant_lookup(properties, "AvailableDeviceTypes", "u", &devices);
  g_variant_lookup(properties, "version", "u", &version_);
  g_variant_unref(properties);
  g_variant_unref(reply);
  if ((devices & kKeyboardDevice) == 0) {
    set_phase(Phase::kNoPortal);
    return;
  }
  name_watch_ = g_bus_watch_name_on_connection(
      bus_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<PortalKeyboardChannel*>(self)->portal_vanished();
      },
      this, nullptr);
  // Wakes wait_for_probe(), so version_ and the name watch are set before it.
  set_phase(Phase::kIdle);
  // The user allowed Cuevane before and the desktop kept that: take the session up again now, so the
  // first slide command finds it.
  if (version_ >= kPersistentSessions && tokens_ && tokens_->read()) begin();
}

void PortalKeyboardChannel::send_failed(const std::string& session) {
  {
    std::lock_guard lock(mutex_);
    // A failure of a session already ended or replaced is ignored. Otherwise session_ stays in
    // place, unlike in set_phase(), because end_attempt() needs the handle to close the session.
    if (phase_ != Phase::kLive || session_ != session) return;
    phase_ = Phase::kClosed;  // at once, so the dispatch that failed is worded by its cause
  }
  changed_.notify_all();
  struct Failed {
    PortalKeyboardChannel* self;
    std::string session;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* failed = static_cast<Failed*>(data);
        std::string current;
        {
          std::lock_guard lock(failed->self->mutex_);
          current = failed->self->session_;
        }
        // By the time this runs the portal may have closed the session, which empties session_, or
        // a new one may have taken its place; only the session that failed is ended.
        if (current == failed->session) failed->self->end_attempt(Phase::kClosed);
        return G_SOURCE_REMOVE;
      },
      new Failed{this, session}, +[](gpointer data) { delete static_cast<Failed*>(data); });
}

bool PortalKeyboardChannel::wait_for_probe(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [this] { return phase_ != Phase::kProbing; });
  // Also false on a timeout, when the phase is still probing.
  return phase_ != Phase::kProbing && phase_ != Phase::kNoPortal;
}

KeyPost PortalKeyboardChannel::send_keysym(Keysym keysym, std::uint64_t modifiers) {
  // One key with its modifiers at a time, so that two dispatches never interleave their events.
  std::lock_guard order(send_order_);
  GDBusConnection* bus = nullptr;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kLive) return KeyPost::kNoEvents;
    // An own reference and an own copy of the handle let the blocking calls below run without
    // mutex_, so block() and the channel's thread are not held up.
    bus = G_DBUS_CONNECTION(g_object_ref(bus_));
    session = session_;
  }
  const std::vector<Keysym> held = modifier_keysyms(modifiers);
  std::vector<std::pair<Keysym, guint32>> events;
  for (Keysym modifier : held) events.emplace_back(modifier, 1);
  events.emplace_back(keysym, 1);
  events.emplace_back(keysym, 0);
  // Releases in reverse order: Control and Shift with a key give Control down, Shift down, key
  // down, key up, Shift up, Control up.
  for (auto it = held.rbegin(); it != held.rend(); ++it) events.emplace_back(*it, 0);
  bool posted = true;
  for (const auto& [sym, state] : events) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, static_cast<gint32>(sym), state), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kKeyEventBoundMs, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      posted = false;
      break;
    }
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  if (!posted) send_failed(session);
  return posted ? KeyPost::kPosted : KeyPost::kNoEvents;
}

std::optional<InputBlock> PortalKeyboardChannel::block() {
  std::lock_guard lock(mutex_);
  switch (phase_) {
    case Phase::kLive:
      return std::nullopt;
    case Phase::kNoPortal:
      return InputBlock::kNoWaylandKeyboard;
    case Phase::kRefused:
      return InputBlock::kConsentRefused;
    case Phase::kClosed:
      return InputBlock::kSessionClosed;
    case Phase::kProbing:
    case Phase::kIdle:
    case Phase::kRequesting:
      break;
  }
  return InputBlock::kConsentNeeded;
}

void PortalKeyboardChannel::request() {
  g_main_context_invoke(
      context_,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<PortalKeyboardChannel*>(data);
        // Read when the queued call runs, not when request() was made: a second request right
        // behind the first finds kRequesting and does nothing.
        Phase now;
        {
          std::lock_guard lock(self->mutex_);
          now = self->phase_;
        }
        // A dialog already up is answered once; a live session needs nothing.
        if (now == Phase::kIdle || now == Phase::kRefused || now == Phase::kClosed) self->begin();
        return G_SOURCE_REMOVE;
      },
      this);
}

std::unique_ptr<KeyboardChannel> make_portal_keyboard_channel(PortalChannelOptions options) {
  std::optional<std::filesystem::path> token_file = options.token_file;
  if (!token_file) token_file = default_restore_token_path();
  auto channel = std::make_unique<PortalKeyboardChannel>(std::move(token_file));
  // Giving up destroys the channel, which cancels the probe and joins its thread; the null lets
  // the caller try its next way.
  if (!channel->wait_for_probe(options.probe_bound)) return nullptr;
  return channel;
}

}  // namespace cuevane::dispatch::wayland::portal
