/*
 * Turns the user's consent into a live session. begin() sends the first request; its Response
 * signal reaches answered(), which uses step_ to choose the next request until the last answer
 * makes the phase live. called() sees only a call's immediate reply, which matters for errors and
 * for the request's handle. Refusals, closed sessions and a lost portal go through end_attempt(),
 * which raises attempt_ so that late replies are known as stale. This runs on the channel's
 * thread; the lock guards only what other threads also use.
 */
#include "dispatch/wayland/portal/portal_channel.h"

#include <cstdio>

#include "common/random_id.h"

namespace cuevane::dispatch::wayland::portal {
namespace {

// Errors that mean nobody on the bus offers the remote-desktop portal.
bool portal_missing(const GError* error) {
  // called() needs the distinction: a missing portal ends the attempt and keeps the stored token,
  // while other errors count as a refusal and drop a token that was being restored.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS);
}

std::string lookup_path(GVariant* results, const char* key) {
  GVariant* value = g_variant_lookup_value(results, key, nullptr);
  if (value == nullptr) return {};
  std::string text;
  // Takes the handle as a string or an object path, but returns it only when it is a valid path,
  // as the 'o' parameters it later fills require. Empty means absent or unusable.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return g_variant_is_object_path(text.c_str()) ? text : std::string();
}

}  // namespace

// One attempt at a session: CreateSession, SelectDevices, Start, each answered by a Response.
void PortalKeyboardChannel::begin() {
  ++attempt_;
  restoring_ = false;
  set_phase(Phase::kRequesting);
  // The portal builds the request's path from this token, so the same one must go to call(), which
  // listens on that path.
  const std::string token = "cuevane" + random_hex_id(8);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  const std::string session_token = "cuevane" + random_hex_id(8);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  call(Step::kCreateSession, g_variant_new("(a{sv})", &options), token);
}

GVariant* PortalKeyboardChannel::options(const std::string& token, bool select_devices) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (select_devices) {
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    // Older portals know neither option; only ask where the interface says it can keep a session.
    if (version_ >= kPersistentSessions) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      std::optional<std::string> kept = tokens_ ? tokens_->read() : std::nullopt;
      if (kept) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
      // Lets end_attempt() drop the token if this restore is refused.
      restoring_ = kept.has_value();
    }
  }
  return g_variant_builder_end(&options);
}

void PortalKeyboardChannel::call(Step step, GVariant* parameters, const std::string& token) {
  // answered() reads this to know which request was answered, so only one may be open at a time.
  // For sender part 1_42 the path below is /org/freedesktop/portal/desktop/request/1_42/ and then
  // the token.
  step_ = step;
  // Listening before the call: the answer may come before the call's own reply is read.
  listen_for_response(std::string(kPortalPath) + "/request/" + sender_part_ + "/" + token);
  const char* method = step == Step::kCreateSession   ? "CreateSession"
                       : step == Step::kSelectDevices ? "SelectDevices"
                                                      : "Start";
  ++calls_in_flight_;
  g_dbus_connection_call(
      bus_, kPortalName, kPortalPath, kRemoteDesktop, method, parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      kCallBoundMs, cancellable_,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        // Allocated for this one call and freed here; GLib runs the callback on cancellation too,
        // and run() waits for it.
        auto* call = static_cast<Call*>(data);
        call->self->called(call->attempt, result);
        delete call;
      },
      new Call{this, attempt_});
}

void PortalKeyboardChannel::listen_for_response(const std::string& path) {
  // Replaces the previous subscription. It also clears request_path_, so path must not refer to
  // that member.
  forget_request();
  request_path_ = path;
  response_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortalName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 response = 2;
        GVariant* results = nullptr;
        // Takes a reference of its own, released after answered() returns; strings borrowed from
        // results are valid until then.
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        static_cast<PortalKeyboardChannel*>(self)->answered(response, results);
        g_variant_unref(results);
      },
      this, nullptr);
}

void PortalKeyboardChannel::forget_request() {
  if (response_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, response_subscription_);
  response_subscription_ = 0;
  request_path_.clear();
}

void PortalKeyboardChannel::called(std::uint64_t attempt, GAsyncResult* result) {
  --calls_in_flight_;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus_, result, &error);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const bool missing = portal_missing(error);
    g_error_free(error);
    // A cancelled call means the channel is stopping. A stale number means its attempt has already
    // ended, so the error must not change the phase of a newer one.
    if (!cancelled && attempt == attempt_) end_attempt(missing ? Phase::kNoPortal : Phase::kRefused);
    return;
  }
  const char* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // Portals before 0.9 chose the handle themselves: listen there instead.
  if (attempt == attempt_ && response_subscription_ != 0 && request_path_ != handle) listen_for_response(handle);
  g_variant_unref(reply);
}

void PortalKeyboardChannel::answered(guint32 response, GVariant* results) {
  forget_request();
  if (response != kGranted) {
    end_attempt(Phase::kRefused);
    return;
  }
  const std::string token = "cuevane" + random_hex_id(8);
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  switch (step_) {
    case Step::kCreateSession:
      session = lookup_path(results, "session_handle");
      if (session.empty()) return end_attempt(Phase::kRefused);
      {
        std::lock_guard lock(mutex_);
        session_ = session;
      }
      // Watched before the next requests go out, so a session closed during SelectDevices or Start
      // also ends the attempt.
      watch_session(session);
      call(Step::kSelectDevices, g_variant_new("(o@a{sv})", session.c_str(), options(token, true)), token);
      return;
    case Step::kSelectDevices:
      call(Step::kStart, g_variant_new("(os@a{sv})", session.c_str(), "", options(token, false)), token);
      return;
    case Step::kStart: {
      guint32 devices = 0;
      g_variant_lookup(results, "devices", "u", &devices);
      // A granted response can still lack the keyboard: devices 2 gives 2 & 1 = 0, which counts as
      // refused.
      if ((devices & kKeyboardDevice) == 0) return end_attempt(Phase::kRefused);
      keep_restore_token(results);
      set_phase(Phase::kLive);
      return;
    }
  }
}

void PortalKeyboardChannel::keep_restore_token(GVariant* results) {
  if (version_ < kPersistentSessions || !tokens_) return;
  const char* token = nullptr;
  if (!g_variant_lookup(results, "restore_token", "&s", &token) || !is_restore_token(token)) {
    // A token is good for one restore: the one sent is spent, and no new one came.
    tokens_->remove();
    return;
  }
  // A failed write is only reported; the session still goes live.
  if (auto kept = tokens_->write(token); !kept) std::fprintf(stderr, "Cuevane: %s\n", kept.error().message.c_str());
}

void PortalKeyboardChannel::watch_session(const std::string& session) {
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortalName, kSession, "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        static_cast<PortalKeyboardChannel*>(self)->session_closed();
      },
      this, nullptr);
}

// Ends the attempt (or the live session) with `phase`; answers that still come for it are ignored.
void PortalKeyboardChannel::end_attempt(Phase phase) {
  // Both subscriptions go before Close is sent, so the end of our own session cannot come back
  // through session_closed() and change the phase again.
  forget_request();
  if (closed_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
  closed_subscription_ = 0;
  // Copied now because set_phase() below clears session_.
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session.empty()) {
    // Sent without callback or cancellable: nobody waits for the answer, and as nothing points
    // back at the channel, calls_in_flight_ does not count it.
    g_dbus_connection_call(bus_, kPortalName, session.c_str(), kSession, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallBoundMs, nullptr, nullptr, nullptr);
  }
  // A restore the desktop would not grant must not bring its dialog up at every start.
  if (phase == Phase::kRefused && restoring_ && tokens_) tokens_->remove();
  ++attempt_;
  set_phase(phase);
}

void PortalKeyboardChannel::session_closed() {
  Phase now;
  {
    std::lock_guard lock(mutex_);
    now = phase_;
    session_.clear();  // already closed: nothing to close
  }
  // A close while requesting counts as a refusal, which also drops a token being restored; the
  // close of a live session leaves the stored token for a later request.
  end_attempt(now == Phase::kRequesting ? Phase::kRefused : Phase::kClosed);
}

void PortalKeyboardChannel::portal_vanished() {
  Phase now;
  {
    std::lock_guard lock(mutex_);
    now = phase_;
    session_.clear();  // the portal took its sessions with it
  }
  // A dialog that went with the portal was never answered: the user can simply ask again.
  if (now == Phase::kLive) end_attempt(Phase::kClosed);
  // now holds the phase from before either call, so at most one of the two runs. Unlike kRefused,
  // kIdle leaves the stored token in place.
  if (now == Phase::kRequesting) end_attempt(Phase::kIdle);
}

}  // namespace cuevane::dispatch::wayland::portal
