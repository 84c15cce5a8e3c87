/*
 * Plays the desktop for tests: setters fill maps, flags and answer queues, and the DesktopSystem
 * calls read them back, with each action leaving a text line in log_. mutex_ guards this world and
 * its log, while meet_mutex_ guards only the rendezvous points. A step that can hold threads
 * records its line and picks its answer under mutex_, releases it, and only then waits in meet(),
 * so a waiting thread never keeps another from recording. Answer queues are consumed from the
 * front but keep their last element, which therefore repeats.
 */
#include "dispatch/tests/recording_desktop_system.h"

#include <algorithm>
#include <cstdio>

namespace cuevane::dispatch::testing {

// A non-zero exit_status still counts as started, which keeps a script that failed apart from one
// that never ran.
ScriptResult ran(std::string stdout_text, int exit_status, std::string stderr_text) {
  ScriptResult result;
  result.started = true;
  result.exit_status = exit_status;
  result.stdout_bytes = std::move(stdout_text);
  result.stderr_bytes = std::move(stderr_text);
  return result;
}

ScriptResult failed(std::string stderr_text, int exit_status) { return ran("", exit_status, std::move(stderr_text)); }

// Sets only start_error and leaves the rest at the defaults of ScriptResult. run_script begins
// with this value, so a script without answers reports it.
ScriptResult not_started(std::string error) {
  ScriptResult result;
  result.start_error = std::move(error);
  return result;
}

ScriptResult timed_out() {
  ScriptResult result;
  result.started = true;
  result.timed_out = true;
  return result;
}

// The joined text is also the key of script_names_, so name_script and run_script must both build
// it here. {"a", "b"} becomes a, newline, b, with no newline at the end.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += "\n";
    joined += line;
  }
  return joined;
}

void RecordingDesktopSystem::add_app(FakeApp app) {
  std::lock_guard lock(mutex_);
  // std::move is only a cast here: the key is copied from bundle_id before the assignment moves
  // the app's contents. Adding a bundle id again replaces the earlier app.
  apps_[app.bundle_id] = std::move(app);
}

void RecordingDesktopSystem::set_frontmost(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  frontmost_bundle_id_ = bundle_id;
  auto it = apps_.find(bundle_id);
  // The name is looked up now and not on each read, so add_app has to come first; an app added
  // later does not fill in the missing name.
  frontmost_name_ = it == apps_.end() ? std::nullopt : std::optional<std::string>(it->second.name);
}

void RecordingDesktopSystem::set_frontmost_name_only(std::optional<std::string> name,
                                                     std::optional<std::string> bundle_id) {
  std::lock_guard lock(mutex_);
  frontmost_name_ = std::move(name);
  frontmost_bundle_id_ = std::move(bundle_id);
}

void RecordingDesktopSystem::set_trusted(bool trusted) { set_trust_answers({trusted}); }

// Needs at least one answer, because is_process_trusted reads the front without a check. {false,
// true} means untrusted on the first question and trusted from the second on.
void RecordingDesktopSystem::set_trust_answers(std::vector<bool> answers) {
  std::lock_guard lock(mutex_);
  trust_answers_.assign(answers.begin(), answers.end());
}

void RecordingDesktopSystem::set_input_block(std::optional<InputBlock> block) {
  std::lock_guard lock(mutex_);
  input_block_ = block;
  // An empty optional is a valid answer (nothing blocks input), so a separate flag has to tell it
  // from a block that was never set.
  input_block_set_ = true;
}

void RecordingDesktopSystem::set_fullscreen_window(const std::string& bundle_id, bool shown) {
  set_fullscreen_answers(bundle_id, {shown});
}

void RecordingDesktopSystem::set_fullscreen_answers(const std::string& bundle_id, std::vector<bool> answers) {
  std::lock_guard lock(mutex_);
  fullscreen_[bundle_id] = std::deque<bool>(answers.begin(), answers.end());
}

void RecordingDesktopSystem::set_app_windows(const std::string& bundle_id, std::vector<AppWindowInfo> windows) {
  std::lock_guard lock(mutex_);
  windows_[bundle_id] = std::move(windows);
}

void RecordingDesktopSystem::set_show_blank(const std::string& bundle_id, std::optional<bool> blank) {
  std::lock_guard lock(mutex_);
  show_blank_[bundle_id] = blank;
}

// An empty list switches post_key_pair_to_show back to plain posts to the process.
void RecordingDesktopSystem::set_show_reactions(std::vector<ShowKeyResult> reactions) {
  std::lock_guard lock(mutex_);
  show_reactions_.assign(reactions.begin(), reactions.end());
}

void RecordingDesktopSystem::set_no_focused_window(bool none) {
  std::lock_guard lock(mutex_);
  no_focused_window_ = none;
}

void RecordingDesktopSystem::set_key_posts_not_activated(bool not_activated) {
  std::lock_guard lock(mutex_);
  key_posts_not_activated_ = not_activated;
}

// With succeeds false nothing comes to the front, whatever the second flag says. With only
// brings_to_front false, activate_application still returns true but activate_window returns
// false.
void RecordingDesktopSystem::set_activation(bool succeeds, bool brings_to_front) {
  std::lock_guard lock(mutex_);
  activation_succeeds_ = succeeds;
  activation_brings_to_front_ = brings_to_front;
}

// Counts from the construction of this object, since key_posts_ is never reset. After 4 counted
// posts, nth = 6 lets the next one through and fails the one after it; nth = 1 fails the next at
// once.
void RecordingDesktopSystem::fail_key_posts_from(int nth) {
  std::lock_guard lock(mutex_);
  fail_key_posts_from_ = nth;
}

void RecordingDesktopSystem::name_script(const std::vector<std::string>& lines, const std::string& name) {
  std::lock_guard lock(mutex_);
  script_names_[join_lines(lines)] = name;
}

// Replaces whatever was left of earlier answers. A script without a name is answered under its
// joined lines.
void RecordingDesktopSystem::answer(const std::string& name, std::vector<ScriptResult> results) {
  std::lock_guard lock(mutex_);
  answers_[name] = std::deque<ScriptResult>(results.begin(), results.end());
}

std::vector<std::string> RecordingDesktopSystem::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Drops the lines only: script bounds, the key post count and the position in each answer queue
// carry on.
void RecordingDesktopSystem::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Matches whole entries, so "key pid 104 12" does not count "key pid 104 124".
int RecordingDesktopSystem::count(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(log_.begin(), log_.end(), entry));
}

std::vector<std::chrono::milliseconds> RecordingDesktopSystem::script_bounds() const {
  std::lock_guard lock(mutex_);
  return script_bounds_;
}

void RecordingDesktopSystem::rendezvous_at(const std::string& entry, int parties, std::chrono::milliseconds timeout) {
  std::lock_guard lock(meet_mutex_);
  rendezvous_[entry] = Rendezvous{parties, timeout, 0, 0};
}

// A reusable barrier per entry; entries without a rendezvous pass straight through. With parties =
// 2, the first thread raises arrived to 1 and waits; the second reaches 2, resets arrived to 0,
// bumps generation and wakes the first.
void RecordingDesktopSystem::meet(const std::string& entry) {
  std::unique_lock lock(meet_mutex_);
  auto it = rendezvous_.find(entry);
  if (it == rendezvous_.end()) return;
  Rendezvous& point = it->second;
  // Waiters watch the generation and not arrived, because arrived is already back at 0 when they
  // wake. A changed generation also tells a finished meeting from a spurious wake-up.
  const int generation = point.generation;
  if (++point.arrived >= point.parties) {
    point.arrived = 0;
    ++point.generation;
    met_.notify_all();
    return;
  }
  if (!met_.wait_for(lock, point.timeout, [&] { return point.generation != generation; })) {
    point.arrived = 0;  // nobody else came: start the next meeting afresh
    // With three or more parties others may still wait in this generation. The bump makes their
    // predicate true, so their own timeout does not reset a meeting that began in the meantime.
    ++point.generation;
  }
}

ScriptResult RecordingDesktopSystem::run_script(const std::vector<std::string>& lines,
                                                std::chrono::milliseconds bound) {
  std::string entry;
  ScriptResult result = not_started();
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen, so scripts that fail to start leave their bound here
    // too.
    script_bounds_.push_back(bound);
    const std::string joined = join_lines(lines);
    auto named = script_names_.find(joined);
    const std::string name = named == script_names_.end() ? joined : named->second;
    entry = "script " + name;
    log_.push_back(entry);
    auto answers = answers_.find(name);
    if (answers != answers_.end() && !answers->second.empty()) {
      result = answers->second.front();
      // The last answer stays in the queue: answers A, B give A, B, B over three runs.
      if (answers->second.size() > 1) answers->second.pop_front();
    }
  }
  // Outside the block above on purpose: waiting with mutex_ held would keep the other party from
  // recording its entry, and the meeting could only end by timeout.
  meet(entry);
  return result;
}

std::optional<RunningApplication> RecordingDesktopSystem::running_application(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(bundle_id);
  // A pid of 0, the default of FakeApp, means the app is known but not running.
  if (it == apps_.end() || it->second.pid == 0) return std::nullopt;
  return RunningApplication{it->second.pid, it->second.name};
}

std::optional<std::string> RecordingDesktopSystem::frontmost_app_name() {
  std::lock_guard lock(mutex_);
  return frontmost_name_;
}

std::optional<std::string> RecordingDesktopSystem::frontmost_app_bundle_id() {
  std::lock_guard lock(mutex_);
  return frontmost_bundle_id_;
}

bool RecordingDesktopSystem::activate_application(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  // Logged before the outcome is known, so failed activations show up as well.
  log_.push_back("activate " + bundle_id);
  auto it = apps_.find(bundle_id);
  if (it == apps_.end() || it->second.pid == 0 || !activation_succeeds_) return false;
  if (activation_brings_to_front_) {
    frontmost_bundle_id_ = bundle_id;
    frontmost_name_ = it->second.name;
  }
  return true;
}

std::vector<AppWindowInfo> RecordingDesktopSystem::application_windows(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  log_.push_back("windows? " + bundle_id);
  auto it = windows_.find(bundle_id);
  return it == windows_.end() ? std::vector<AppWindowInfo>{} : it->second;
}

// The window comes to the front with its app, as activation does.
bool RecordingDesktopSystem::activate_window(std::uint64_t window) {
  std::lock_guard lock(mutex_);
  log_.push_back("activate window " + std::to_string(window));
  if (!activation_succeeds_) return false;
  for (auto& [bundle_id, windows] : windows_) {
    for (AppWindowInfo& candidate : windows) candidate.active = candidate.id == window;
    auto it = std::find_if(windows.begin(), windows.end(), [&](const AppWindowInfo& w) { return w.id == window; });
    if (it == windows.end()) continue;
    // Moves the window to the end and keeps the order of the others, as the list holds the active
    // window last: a, b, c with b activated becomes a, c, b.
    std::rotate(it, it + 1, windows.end());
    if (activation_brings_to_front_) {
      frontmost_bundle_id_ = bundle_id;
      auto app = apps_.find(bundle_id);
      frontmost_name_ = app == apps_.end() ? std::nullopt : std::optional<std::string>(app->second.name);
    }
    return activation_brings_to_front_;
  }
  return false;
}

// The caller must hold mutex_. Failed posts count too, but posts refused for a missing activation
// or focus never get here and use up no number.
bool RecordingDesktopSystem::next_key_post_succeeds() {
  ++key_posts_;
  return fail_key_posts_from_ == 0 || key_posts_ < fail_key_posts_from_;
}

namespace {
// Gives "key pid 104 124" without modifiers and appends, for example, " mask 0x100000" with them.
// A mask of zero is left out, so plain keys stay short in expected logs.
std::string key_entry(const std::string& where, std::uint16_t key_code, std::uint64_t modifiers) {
  std::string entry = where + " " + std::to_string(key_code);
  if (modifiers != 0) {
    char mask[32];
    std::snprintf(mask, sizeof mask, "%#llx", static_cast<unsigned long long>(modifiers));
    entry += " mask " + std::string(mask);
  }
  return entry;
}
}  // namespace

bool RecordingDesktopSystem::app_shows_fullscreen_window(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  log_.push_back("fullscreen? " + bundle_id);
  auto it = fullscreen_.find(bundle_id);
  if (it == fullscreen_.end() || it->second.empty()) return false;
  const bool shown = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return shown;
}

// A refused activation is checked before the failure count. Failures are logged as "key-failed",
// so neither count() nor a rendezvous on "key pid ..." takes them for real posts.
KeyPost RecordingDesktopSystem::post_key_pair_to_pid(std::int32_t pid, std::uint16_t key_code,
                                                     std::uint64_t modifiers) {
  std::string entry;
  KeyPost outcome = KeyPost::kPosted;
  {
    std::lock_guard lock(mutex_);
    if (key_posts_not_activated_) {
      outcome = KeyPost::kNotActivated;
    } else if (!next_key_post_succeeds()) {
      outcome = KeyPost::kNoEvents;
    }
    entry = key_entry((outcome == KeyPost::kPosted ? "key pid " : "key-failed pid ") + std::to_string(pid), key_code,
                      modifiers);
    log_.push_back(entry);
  }
  meet(entry);
  return outcome;
}

KeyPost RecordingDesktopSystem::post_key_pair_system_wide(std::uint16_t key_code, std::uint64_t modifiers) {
  std::string entry;
  KeyPost outcome = KeyPost::kPosted;
  {
    std::lock_guard lock(mutex_);
    if (no_focused_window_) {
      outcome = KeyPost::kNoFocusedWindow;
    } else if (!next_key_post_succeeds()) {
      outcome = KeyPost::kNoEvents;
    }
    entry = key_entry(outcome == KeyPost::kPosted ? "key system-wide" : "key-failed system-wide", key_code, modifiers);
    log_.push_back(entry);
  }
  meet(entry);
  return outcome;
}

std::optional<bool> RecordingDesktopSystem::show_is_blank(const std::string& bundle_id) {
  std::lock_guard lock(mutex_);
  log_.push_back("blank? " + bundle_id);
  auto it = show_blank_.find(bundle_id);
  // An unknown app and one set to an empty optional answer alike: cannot tell.
  return it == show_blank_.end() ? std::nullopt : it->second;
}

// With scripted reactions the post is logged here and returns without passing meet(), so a
// rendezvous does not hold it. A reaction is used up even when its post fails.
ShowKeyResult RecordingDesktopSystem::post_key_pair_to_show(std::int32_t pid, std::uint16_t key_code,
                                                            std::uint64_t modifiers) {
  ShowKeyResult result;
  {
    std::lock_guard lock(mutex_);
    if (!show_reactions_.empty()) {
      result = show_reactions_.front();
      if (show_reactions_.size() > 1) show_reactions_.pop_front();
      result.watched = true;
      result.posted = key_posts_not_activated_   ? KeyPost::kNotActivated
                      : next_key_post_succeeds() ? KeyPost::kPosted
                                                 : KeyPost::kNoEvents;
      const std::string where = result.posted == KeyPost::kPosted ? "show key pid " : "show key-failed pid ";
      log_.push_back(key_entry(where + std::to_string(pid), key_code, modifiers));
      return result;
    }
  }
  // The lock has to be released by now, because post_key_pair_to_pid takes the same non-recursive
  // mutex_ itself.
  result.posted = post_key_pair_to_pid(pid, key_code, modifiers);
  return result;
}

bool RecordingDesktopSystem::is_process_trusted() {
  std::lock_guard lock(mutex_);
  const bool trusted = trust_answers_.front();
  if (trust_answers_.size() > 1) trust_answers_.pop_front();
  return trusted;
}

// Takes its answer from the same queue, so a request moves the trust answers on by one just as a
// question does.
bool RecordingDesktopSystem::request_process_trust() { return is_process_trusted(); }

std::optional<InputBlock> RecordingDesktopSystem::input_block() {
  std::lock_guard lock(mutex_);
  if (input_block_set_) return input_block_;
  return platform_ == Platform::kMacOS ? InputBlock::kNotGranted : InputBlock::kNoXTest;
}

// Returns at once: tests read the requested pause from the log without spending it.
void RecordingDesktopSystem::sleep_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  log_.push_back("sleep " + std::to_string(duration.count()));
}

}  // namespace cuevane::dispatch::testing
