#include "hub/src/hub.h"

#include "protocol/error_codes.h"
#include "protocol/messages.h"

#include <type_traits>

namespace cuevane::hub {
namespace {

constexpr std::string_view kModeChangedText = "The connection changed before the slide command finished.";
constexpr std::string_view kClosingText = "Cuevane closed before the slide command finished.";
constexpr std::string_view kInputReadyText = "Slide commands are carried out by the Cuevane desktop app.";
constexpr std::string_view kPageGoneText =
    "The Cuevane window stopped before the slide command finished; it is reloading. Try again.";
constexpr std::string_view kPageAwayText =
    "The Cuevane window is reloading, so the slide command was not run. Try again in a moment.";

}  // namespace

Hub::Hub(HubPorts ports, HubSettings settings, const TransportFactory& make_bluetooth,
         const TransportFactory& make_relay)
    : ports_(std::move(ports)),
      settings_(std::move(settings)),
      ledger_(ports_.loop, ports_.ids, settings_.command_timeout, [this](PendingCommand p) { expired(std::move(p)); }),
      bluetooth_(make_bluetooth(*this)),
      relay_(make_relay(*this)),
      announced_mode_(settings_.default_mode) {}

Hub::~Hub() { ports_.loop.cancel(shutdown_deadline_); }

WatchTransport& Hub::transport(Transport which) { return which == Transport::relay ? *relay_ : *bluetooth_; }

void Hub::start() {
  std::optional<Transport> mode = settings_.default_mode;
  if (ports_.resume != nullptr) {
    std::optional<ResumePoint> point = settings_.resume_previous ? ports_.resume->load() : std::nullopt;
    if (point) {
      ports_.log.write("taking up the connection of the previous desktop service");
      mode = point->mode;
      if (point->relay) relay_->adopt_session(*point->relay);
    } else {
      ports_.resume->clear();  // left by a service that ended long ago: of no use, and it holds a secret
    }
  }
  announced_mode_ = mode.value_or(settings_.default_mode);
  announce();
  switch_to(mode);
}

void Hub::announce() {
  ports_.to_page(sidecar_ready_message(settings_.relay_url, announced_mode_));
  ports_.to_page(input_status_message(protocol::input_state::kReady, kInputBackendName, kInputReadyText));
}

void Hub::report_status() {
  page_away_ = false;  // a page that asks is listening again
  announce();
  ports_.to_page(connection_mode_message(mode_));
  if (!mode_) {
    ports_.to_page(watch_status_message(protocol::watch_status::kDisconnected));
    return;
  }
  for (const auto& message : transport(*mode_).status_messages()) ports_.to_page(message);
}

void Hub::page_line(std::string_view line) {
  if (shutting_down_) return;
  auto request = parse_page_line(line);
  if (!request) {
    ports_.log.write(request.error().text());
    ports_.fault(request.error().text());
    return;
  }
  std::visit(
      [this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DispatchResult>) {
          dispatch_result(r);
        } else if constexpr (std::is_same_v<R, StartDirectBluetoothRequest>) {
          switch_to(Transport::direct_bluetooth);
        } else if constexpr (std::is_same_v<R, RestartDirectBluetoothRequest>) {
          if (mode_ != Transport::direct_bluetooth) {
            switch_to(Transport::direct_bluetooth);
          } else {
            ports_.to_page(connection_mode_message(mode_));
            bluetooth_->restart();
          }
        } else if constexpr (std::is_same_v<R, NewSessionRequest>) {
          // Entering relay mode starts a session by itself; once in it, the page asks for new ones.
          if (mode_ != Transport::relay) {
            switch_to(Transport::relay);
          } else {
            ports_.to_page(connection_mode_message(mode_));
            relay_->new_session(r.force);
          }
        } else if constexpr (std::is_same_v<R, DisconnectRequest>) {
          if (!mode_ || !transport(*mode_).end_session()) switch_to(std::nullopt);
        } else if constexpr (std::is_same_v<R, ShutdownRequest>) {
          shutdown();
        } else if constexpr (std::is_same_v<R, ReportStatusRequest>) {
          report_status();
        } else if constexpr (std::is_same_v<R, PageGoneRequest>) {
          page_gone();
        }
      },
      *request);
}

void Hub::switch_to(std::optional<Transport> target) {
  if (mode_ == target) {
    ports_.to_page(connection_mode_message(mode_));
    if (target) transport(*target).start();
    save_resume_point();
    return;
  }
  if (mode_) retire(*mode_, kModeChangedText);
  mode_ = target;
  ports_.log.write("connection mode: " + std::string(target ? transport_name(*target) : "stopped"));
  ports_.to_page(connection_mode_message(mode_));
  if (target) {
    stopping_.erase(*target);  // a transport still stopping is told to come back instead
    transport(*target).start();
  }
  save_resume_point();
}

// Answers what the transport still owes the watch while it can, then stops it.
void Hub::retire(Transport which, std::string_view reason) {
  answer_all(which, reason);
  stopping_.insert(which);
  transport(which).stop();
}

// Answers, failed, every command of `origin` (of every transport when none): the one the page is
// carrying out and those waiting for their turn.
void Hub::answer_all(std::optional<Transport> origin, std::string_view reason) {
  for (Transport which : {Transport::direct_bluetooth, Transport::relay}) {
    if (origin && *origin != which) continue;
    for (auto& pending : ledger_.close_all(which)) answer(pending, false, std::string(reason));
  }
  std::deque<PendingCommand> kept;
  for (auto& pending : std::exchange(waiting_, {})) {
    if (origin && pending.origin != *origin) {
      kept.push_back(std::move(pending));
    } else {
      answer(pending, false, std::string(reason));
    }
  }
  waiting_ = std::move(kept);
  hand_out_next();
}

// The page's web process died: what it was carrying out will never be answered, so the watch hears
// now rather than at the timeout; until the reloaded page asks for the state, nobody listens.
void Hub::page_gone() {
  ports_.log.write("the control page went away");
  page_away_ = true;
  answer_all(std::nullopt, kPageGoneText);
}

void Hub::save_resume_point() {
  if (ports_.resume == nullptr || shutting_down_) return;
  ports_.resume->save(ResumePoint{mode_, relay_->session_resume()});
}

void Hub::session_changed(Transport) { save_resume_point(); }

void Hub::shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  // An orderly end leaves nothing to take up: the relay session ends with us.
  if (ports_.resume != nullptr) ports_.resume->clear();
  ports_.log.write("shutting down");
  if (mode_) {
    retire(*mode_, kClosingText);
    mode_.reset();
    ports_.to_page(connection_mode_message(mode_));
  }
  if (stopping_.empty()) {
    finish();
  } else {
    shutdown_deadline_ = ports_.loop.after(kShutdownBound, [this] {
      ports_.log.write("transports did not stop in time; exiting anyway");
      finish();
    });
  }
}

void Hub::finish() {
  if (finished_) return;
  finished_ = true;
  ports_.loop.cancel(shutdown_deadline_);
  ports_.finished();
}

void Hub::dispatch_result(const DispatchResult& result) {
  auto pending = ledger_.close(result.request_id);
  if (!pending) {
    ports_.log.write("ignored a result for an unknown or already answered request");
    return;
  }
  answer(*pending, result.executed, result.message);
  hand_out_next();
}

void Hub::answer(const PendingCommand& pending, bool executed, const std::optional<std::string>& message) {
  CommandOutcome outcome{executed, std::nullopt, executed ? std::nullopt : message};
  // The watch shows a presentation end differently from a failure.
  if (!executed && message && is_presentation_ended(*message))
    outcome.error_code = std::string(protocol::kPresentationEnded.name);
  transport(pending.origin).acknowledge(pending.command, outcome);
  ports_.to_page(command_acknowledged_message(executed ? std::nullopt : message, pending.command.command_id, executed,
                                              ports_.loop.unix_ms()));
}

void Hub::expired(PendingCommand pending) {
  const auto seconds = std::to_string((ledger_.timeout().count() + 999) / 1000);
  ports_.log.write("command " + pending.command.command_id + " timed out");
  answer(pending, false,
         Error{protocol::kCommandTimeout,
               "The slide command timed out: the desktop app did not answer within " + seconds + " s."}
             .text());
  hand_out_next();
}

// One command at a time, in the order they came: a presenter's START then NEXT must not overtake
// each other. The time-out of each counts from its hand-over.
void Hub::hand_out_next() {
  if (ledger_.size() > 0 || waiting_.empty() || shutting_down_) return;
  PendingCommand next = std::move(waiting_.front());
  waiting_.pop_front();
  const std::string command_name = next.command.command;
  const Transport from = next.origin;
  const std::string request_id = ledger_.open(from, std::move(next.command));
  ports_.to_page(input_dispatch_requested_message(request_id, command_name, from));
}

void Hub::watch_command(Transport from, WatchCommand command) {
  if (shutting_down_ || mode_ != from) {
    // A transport on its way out still delivered a command: tell the watch it was not run.
    ports_.log.write("refused command " + command.command_id + " from a transport that is not current");
    transport(from).acknowledge(command, CommandOutcome{false, std::nullopt});
    return;
  }
  if (page_away_) {
    ports_.log.write("refused command " + command.command_id + " while the control page reloads");
    answer(PendingCommand{"", from, std::move(command)}, false, std::string(kPageAwayText));
    return;
  }
  waiting_.push_back(PendingCommand{"", from, std::move(command)});
  hand_out_next();
}

void Hub::page_message(const Json& message) { ports_.to_page(message); }

void Hub::transport_stopped(Transport which) {
  stopping_.erase(which);
  if (shutting_down_ && stopping_.empty()) finish();
}

}  // namespace cuevane::hub
