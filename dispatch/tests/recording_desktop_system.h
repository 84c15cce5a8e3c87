// A DesktopSystem that records every action (script runs, activations, key posts, sleeps) as one
// readable line each, and answers from a scripted world. Thread-safe, so races can run against it.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/desktop_system.h"

namespace cuevane::dispatch::testing {

struct FakeApp {
  std::string bundle_id;
  std::int32_t pid = 0;
  std::string name;
};

// Script outcomes for the double's answers.
ScriptResult ran(std::string stdout_text, int exit_status = 0, std::string stderr_text = "");
ScriptResult failed(std::string stderr_text, int exit_status = 1);
ScriptResult not_started(std::string error = "No such file or directory");
// Started, then stopped at its time bound.
ScriptResult timed_out();

class RecordingDesktopSystem : public DesktopSystem {
 public:
  explicit RecordingDesktopSystem(Platform platform = Platform::kMacOS) : platform_(platform) {}

  // --- the world -----------------------------------------------------------------------------
  void add_app(FakeApp app);
  void set_frontmost(const std::string& bundle_id);  // an added app, or any bundle id without a name
  void set_frontmost_name_only(std::optional<std::string> name, std::optional<std::string> bundle_id);
  void set_trusted(bool trusted);
  // Successive answers of the trust flag; the last one repeats.
  void set_trust_answers(std::vector<bool> answers);
  // Why input is blocked while untrusted (the platform's usual cause by default).
  void set_input_block(std::optional<InputBlock> block);
  // Whether the app with this bundle id shows a full-screen window (its slide show).
  void set_fullscreen_window(const std::string& bundle_id, bool shown);
  // The full-screen answers for this bundle id in turn; the last one repeats.
  void set_fullscreen_answers(const std::string& bundle_id, std::vector<bool> answers);
  // The app's windows as application_windows lists them (the one active last at the end).
  void set_app_windows(const std::string& bundle_id, std::vector<AppWindowInfo> windows);
  // What show_is_blank answers for this bundle id (none, as a backend that cannot tell, by default).
  void set_show_blank(const std::string& bundle_id, std::optional<bool> blank);
  // How the show takes the keys posted to it, in turn (the last one repeats; `posted` is set by the
  // double). Without any, a key to a show is a plain post to the process, unwatched.
  void set_show_reactions(std::vector<ShowKeyResult> reactions);
  // No window has the keyboard focus: system-wide keys would go nowhere.
  void set_no_focused_window(bool none);
  // Posts to a process fail because its window did not become active.
  void set_key_posts_not_activated(bool not_activated);
  // Activation makes the app front-most unless told otherwise.
  void set_activation(bool succeeds, bool brings_to_front = true);
  // Key posts fail (events cannot be made) from the n-th post on (1-based); 0 = never.
  void fail_key_posts_from(int nth);

  // Names a script so the log shows the name instead of its lines.
  void name_script(const std::vector<std::string>& lines, const std::string& name);
  // Answers for a named script, used in turn; the last one repeats. Unanswered scripts fail to start.
  void answer(const std::string& name, std::vector<ScriptResult> results);

  // Holds each thread that records `entry` until `parties` threads have recorded it or `timeout`
  // passes, so racing runs overlap at exactly that step.
  void rendezvous_at(const std::string& entry, int parties, std::chrono::milliseconds timeout);

  // --- what happened -------------------------------------------------------------------------
  std::vector<std::string> log() const;
  void clear_log();
  int count(const std::string& entry) const;
  // The time bound of each script run so far, in order.
  std::vector<std::chrono::milliseconds> script_bounds() const;

  // --- DesktopSystem -------------------------------------------------------------------------
  Platform platform() const override { return platform_; }
  using DesktopSystem::run_script;
  ScriptResult run_script(const std::vector<std::string>& lines, std::chrono::milliseconds bound) override;
  std::optional<RunningApplication> running_application(const std::string& bundle_id) override;
  std::optional<std::string> frontmost_app_name() override;
  std::optional<std::string> frontmost_app_bundle_id() override;
  bool activate_application(const std::string& bundle_id) override;
  std::vector<AppWindowInfo> application_windows(const std::string& bundle_id) override;
  bool activate_window(std::uint64_t window) override;
  bool app_shows_fullscreen_window(const std::string& bundle_id) override;
  KeyPost post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override;
  KeyPost post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) override;
  std::optional<bool> show_is_blank(const std::string& bundle_id) override;
  ShowKeyResult post_key_pair_to_show(std::int32_t pid, std::uint16_t key_code, std::uint64_t modifiers) override;
  bool is_process_trusted() override;
  std::optional<InputBlock> input_block() override;
  bool request_process_trust() override;
  void sleep_for(std::chrono::milliseconds duration) override;

 private:
  bool next_key_post_succeeds();
  void meet(const std::string& entry);  // never under mutex_

  struct Rendezvous {
    int parties = 0;
    std::chrono::milliseconds timeout{0};
    int arrived = 0;
    int generation = 0;
  };
  std::mutex meet_mutex_;
  std::condition_variable met_;
  std::map<std::string, Rendezvous> rendezvous_;

  const Platform platform_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeApp> apps_;
  std::optional<InputBlock> input_block_;
  bool input_block_set_ = false;
  std::map<std::string, std::deque<bool>> fullscreen_;
  std::map<std::string, std::optional<bool>> show_blank_;
  std::map<std::string, std::vector<AppWindowInfo>> windows_;
  std::deque<ShowKeyResult> show_reactions_;
  bool no_focused_window_ = false;
  bool key_posts_not_activated_ = false;
  std::optional<std::string> frontmost_name_;
  std::optional<std::string> frontmost_bundle_id_;
  std::deque<bool> trust_answers_{true};
  bool activation_succeeds_ = true;
  bool activation_brings_to_front_ = true;
  int fail_key_posts_from_ = 0;
  std::vector<std::chrono::milliseconds> script_bounds_;
  int key_posts_ = 0;
  std::map<std::string, std::string> script_names_;  // joined lines -> name
  std::map<std::string, std::deque<ScriptResult>> answers_;
  std::vector<std::string> log_;
};

std::string join_lines(const std::vector<std::string>& lines);

}  // namespace cuevane::dispatch::testing
