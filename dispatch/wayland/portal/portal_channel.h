// PortalKeyboardChannel, the KeyboardChannel of make_portal_keyboard_channel(): its life, thread and
// keys (portal_channel.cpp) and the conversation that gets and loses a session (portal_consent.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "dispatch/wayland/keyboard_channel.h"
#include "dispatch/wayland/portal/restore_token_file.h"

namespace cuevane::dispatch::wayland::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";
inline constexpr guint32 kKeyboardDevice = 1;
inline constexpr guint32 kGranted = 0;
// Persistence came with version 2 of the interface; "until revoked" is what saves asking again.
inline constexpr guint32 kPersistentSessions = 2;
inline constexpr guint32 kPersistUntilRevoked = 2;
// A portal call returns a request handle at once; the user's answer comes later as a signal.
inline constexpr int kCallBoundMs = 10000;
// Each key event is a call the portal answers at once.
inline constexpr int kKeyEventBoundMs = 2000;

class PortalKeyboardChannel final : public KeyboardChannel {
 public:
  explicit PortalKeyboardChannel(std::optional<std::filesystem::path> token_file);
  ~PortalKeyboardChannel() override;

  // Whether the portal answered with a keyboard within `bound`.
  bool wait_for_probe(std::chrono::milliseconds bound);

  KeyPost send_keysym(Keysym keysym, std::uint64_t modifiers) override;
  std::optional<InputBlock> block() override;
  void request() override;

 private:
  enum class Phase { kProbing, kNoPortal, kIdle, kRequesting, kLive, kRefused, kClosed };
  enum class Step { kCreateSession, kSelectDevices, kStart };
  struct Call {
    PortalKeyboardChannel* self;
    std::uint64_t attempt;
  };

  // Everything below runs on the channel's thread, but send_failed().
  void run();
  void stop();
  void set_phase(Phase phase);
  void connected(GAsyncResult* result);
  void probed(GAsyncResult* result);
  void begin();
  GVariant* options(const std::string& token, bool select_devices);
  void call(Step step, GVariant* parameters, const std::string& token);
  void listen_for_response(const std::string& path);
  void forget_request();
  void called(std::uint64_t attempt, GAsyncResult* result);
  void answered(guint32 response, GVariant* results);
  void keep_restore_token(GVariant* results);
  void watch_session(const std::string& session);
  void end_attempt(Phase phase);
  void session_closed();
  void portal_vanished();
  // Any thread: a key event the portal did not take ends the session.
  void send_failed(const std::string& session);

  std::optional<RestoreTokenFile> tokens_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GCancellable* cancellable_ = g_cancellable_new();
  std::thread thread_;

  // Shared with the callers' threads.
  std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::kProbing;
  GDBusConnection* bus_ = nullptr;
  std::string session_;  // the session's handle once CreateSession answered
  std::mutex send_order_;

  // The channel's thread only.
  std::string sender_part_;  // this connection's unique name as request paths spell it
  guint32 version_ = 0;
  int calls_in_flight_ = 0;
  std::uint64_t attempt_ = 0;
  Step step_ = Step::kCreateSession;
  bool restoring_ = false;  // this attempt sent a restore token
  guint response_subscription_ = 0;
  std::string request_path_;
  guint closed_subscription_ = 0;
  guint name_watch_ = 0;
};

}  // namespace cuevane::dispatch::wayland::portal
