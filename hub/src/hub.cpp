#include "hub/src/hub.h"

#include "protocol/error_codes.h"
#include "protocol/messages.h"

#include <type_traits>

namespace cuevane::hub {
namespace {

constexpr std::string_view kModeChangedText = "The connection changed before the slide command finished.";
constexpr std::string_view kClosingText = "Cuevane closed before the slide command finished.";
constexpr std::string_view kInputReadyText = "Slide commands are carried out by the Cuevane desktop app.";

}  // namespace

Hub::Hub(HubPorts ports, HubSettings settings, const TransportFactory& make_bluetooth,
         const TransportFactory& make_relay)
    : ports_(std::move(ports)),
      settings_(std::move(settings)),
      ledger_(ports_.loop, ports_.ids, settings_.command_timeout, [this](PendingCommand p) { expired(std::move(p)); }),
      bluetooth_(make_bluetooth(*this)),
      relay_(make_relay(*this)) {}

Hub::~Hub() { ports_.loop.cancel(shutdown_deadline_); }

WatchTransport& Hub::transport(Transport which) { return which == Transport::relay ? *relay_ : *bluetooth_; }

void Hub::start() {
  announce();
  switch_to(settings_.default_mode);
}

void Hub::announce() {
  ports_.to_page(sidecar_ready_message(settings_.relay_url, settings_.default_mode));
  ports_.to_page(input_status_message(protocol::input_state::kReady, kInputBackendName, kInputReadyText));
}

void Hub::report_status() {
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
        }
      },
      *request);
}

void Hub::switch_to(std::optional<Transport> target) {
  if (mode_ == target) {
    ports_.to_page(connection_mode_message(mode_));
    if (target) transport(*target).start();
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
}

// Answers what the transport still owes the watch while it can, then stops it.
void Hub::retire(Transport which, std::string_view reason) {
  for (auto& pending : ledger_.close_all(which)) answer(pending, false, std::string(reason));
  stopping_.insert(which);
  transport(which).stop();
}

void Hub::shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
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
}

void Hub::watch_command(Transport from, WatchCommand command) {
  if (shutting_down_ || mode_ != from) {
    // A transport on its way out still delivered a command: tell the watch it was not run.
    ports_.log.write("refused command " + command.command_id + " from a transport that is not current");
    transport(from).acknowledge(command, CommandOutcome{false, std::nullopt});
    return;
  }
  std::string command_name = command.command;
  std::string request_id = ledger_.open(from, std::move(command));
  ports_.to_page(input_dispatch_requested_message(request_id, command_name, from));
}

void Hub::page_message(const Json& message) { ports_.to_page(message); }

void Hub::transport_stopped(Transport which) {
  stopping_.erase(which);
  if (shutting_down_ && stopping_.empty()) finish();
}

}  // namespace cuevane::hub
