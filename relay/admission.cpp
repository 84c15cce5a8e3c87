/*
 * Decides whether the relay takes on a connection, a desktop or a session, and closes less
 * important connections when it is full. Counts are kept for the whole relay and per address key,
 * under one mutex. Each admission returns a ticket whose deleter gives the count back, so callers
 * keep the ticket for as long as the thing it stands for lives. Connections that may be closed for
 * room are registered through evictable, and a full relay picks among them. Tickets share
 * ownership of the state, so they may outlive the Admission.
 */
#include "relay/admission.h"

#include <algorithm>
#include <list>

#include <boost/asio/ip/address.hpp>

namespace cuevane::relay {

// Text that is no address becomes its own key. An IPv4 address mapped into IPv6 gets the plain
// IPv4 key, so a client counts once whichever way it arrives. For other IPv6 addresses bytes 8 to
// 15 are zeroed, so hosts that differ only in the lower 64 bits share one budget.
std::string address_key(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

struct Admission::State {
  struct PerAddress {
    std::size_t connections = 0;
    std::size_t sessions = 0;
    std::deque<Clock::time_point> creations;  // within the window, oldest first
  };

  explicit State(AdmissionLimits l) : limits(l) {
    // Zero means half the connection limit, but at least one: 1000 connections give 500 desktops,
    // and 1 gives 1 instead of 0.
    if (limits.desktops == 0) limits.desktops = std::max<std::size_t>(1, limits.connections / 2);
  }

  // Finds or adds the address. Every 1024th insertion sweeps out idle ones, which spreads the cost
  // of the sweep. The new entry is itself still idle, so p != it keeps the sweep from erasing what
  // is about to be returned.
  PerAddress& entry(const std::string& key, Clock::time_point now) {
    auto [it, inserted] = by_address.try_emplace(key);
    if (inserted && ++inserts_since_prune >= 1024) {
      inserts_since_prune = 0;
      for (auto p = by_address.begin(); p != by_address.end();) {
        p = (p != it && idle(p->second, now)) ? by_address.erase(p) : std::next(p);
      }
    }
    return it->second;
  }

  // Nothing open and no creation left in the window: forgetting the address changes nothing.
  // Window entries are kept until then, since dropping them would reset the creation budget.
  bool idle(PerAddress& a, Clock::time_point now) const {
    while (!a.creations.empty() && now - a.creations.front() >= limits.creation_window) a.creations.pop_front();
    return a.connections == 0 && a.sessions == 0 && a.creations.empty();
  }

  // Needs the mutex held. References and iterators to this address may be dead afterwards.
  void forget_if_idle(const std::string& key) {
    auto it = by_address.find(key);
    if (it != by_address.end() && idle(it->second, Clock::now())) by_address.erase(it);
  }

  // Runs from ticket deleters and takes the mutex itself, so a ticket must not be released by a
  // thread that already holds it. An empty key means that only the relay's own count was raised.
  void release_connection(const std::string& key, bool relay_wide) {
    std::lock_guard lock(mutex);
    if (relay_wide) --connections;
    if (key.empty()) return;
    if (auto it = by_address.find(key); it != by_address.end()) {
      --it->second.connections;
      forget_if_idle(key);
    }
  }

  void release_session(const std::string& key) {
    std::lock_guard lock(mutex);
    if (auto it = by_address.find(key); it != by_address.end()) {
      --it->second.sessions;
      forget_if_idle(key);
    }
  }

  // Takes the next connection to close for room off its list: for a desktop's slot only desktops
  // qualify. Empty when nothing may be closed.
  std::function<void()> take_evictable(bool desktop) {
    auto& waiting = evictable[static_cast<int>(Evictable::waiting_request)];
    auto& sessionless = evictable[static_cast<int>(Evictable::sessionless)];
    auto& fresh = evictable[static_cast<int>(Evictable::new_desktop)];
    auto& unpaired = evictable[static_cast<int>(Evictable::unpaired_session)];
    EntryList* from = nullptr;
    auto consider = [&from](EntryList& list) {
      // Comparing the fronts is enough, since each list is in order of registration. With fronts 5
      // in sessionless and 3 in waiting, a plain connection closes 3, while a desktop, which skips
      // waiting, closes 5.
      if (!list.empty() && (from == nullptr || list.front()->order < from->front()->order)) from = &list;
    };
    consider(sessionless);
    if (!desktop) consider(waiting);
    // If the oldest new desktop is still within its grace, so are those behind it. Unpaired
    // sessions are tried only when nothing was found so far, and desktops within their grace come
    // last.
    if (!fresh.empty() && Clock::now() - fresh.front()->since >= limits.new_desktop_grace) consider(fresh);
    if (from == nullptr) consider(unpaired);
    if (from == nullptr) consider(fresh);
    if (from == nullptr) return {};
    auto entry = from->front();
    from->pop_front();
    // Tells the ticket's deleter that pos no longer points into the list.
    entry->listed = false;
    return std::move(entry->close);
  }

  AdmissionLimits limits;
  std::mutex mutex;
  std::size_t connections = 0;
  std::size_t desktops = 0;
  // What may be closed for room, by kind, each list in the order of registration.
  struct Entry;
  using EntryList = std::list<std::shared_ptr<Entry>>;
  struct Entry {
    std::function<void()> close;
    std::uint64_t order = 0;
    Clock::time_point since;
    bool listed = true;
    EntryList* list = nullptr;
    EntryList::iterator pos;
  };
  // Indexed by the value of Evictable, so a new kind needs a slot here and a place in
  // take_evictable.
  EntryList evictable[4];
  std::uint64_t next_order = 0;
  std::unordered_map<std::string, PerAddress> by_address;
  std::size_t inserts_since_prune = 0;
};

Admission::Admission(AdmissionLimits limits) : state_(std::make_shared<State>(limits)) {}

Admission::Ticket Admission::open_connection(const std::string& key, Refusal* why) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto refuse = [why](Refusal r) {
    if (why != nullptr) *why = r;
    return nullptr;
  };
  State::PerAddress* a = nullptr;
  if (!key.empty()) {
    a = &s.entry(key, Clock::now());
    if (a->connections >= s.limits.connections_per_address) return refuse(Refusal::address_connections);
  }
  std::function<void()> evict;
  if (s.connections >= s.limits.connections) {
    // The evicted connection gives its slot back once closed; meanwhile the relay runs one over
    // its count, which the reserved descriptors cover.
    evict = s.take_evictable(false);
    if (!evict) {
      // The entry may have been added just above; without this, refused connections would leave
      // idle addresses behind.
      if (!key.empty()) s.forget_if_idle(key);
      return refuse(Refusal::relay_full);
    }
  }
  // Counted only after the last refusal, so a refused connection has nothing to undo.
  if (a != nullptr) ++a->connections;
  ++s.connections;
  if (why != nullptr) *why = Refusal::none;
  if (evict) evict();
  // The ticket points at the shared state only to be non-null; it is its release.
  return Ticket(static_cast<void*>(state_.get()),
                [state = state_, key](void*) { state->release_connection(key, true); });
}

Admission::Ticket Admission::open_desktop(Refusal* why) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.desktops >= s.limits.desktops) {
    auto evict = s.take_evictable(true);
    if (!evict) {
      if (why != nullptr) *why = Refusal::relay_full;
      return nullptr;
    }
    // Runs with the mutex held, as in open_connection. The closed desktop is still counted until
    // its ticket goes, so the count may pass the limit for a while.
    evict();
  }
  ++s.desktops;
  if (why != nullptr) *why = Refusal::none;
  return Ticket(static_cast<void*>(state_.get()), [state = state_](void*) {
    std::lock_guard released(state->mutex);
    --state->desktops;
  });
}

// Dropping the ticket withdraws the offer, and an entry is closed for room at most once. close is
// called under the mutex, so it must not call back into Admission or release a ticket before it
// returns.
Admission::Ticket Admission::evictable(Evictable kind, std::function<void()> close) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto entry = std::make_shared<State::Entry>();
  entry->close = std::move(close);
  entry->order = s.next_order++;
  entry->since = Clock::now();
  entry->list = &s.evictable[static_cast<int>(kind)];
  // Appending while next_order rises keeps the oldest entry at the front, which take_evictable
  // relies on.
  entry->pos = entry->list->insert(entry->list->end(), entry);
  return Ticket(static_cast<void*>(state_.get()), [state = state_, entry](void*) {
    std::lock_guard released(state->mutex);
    if (entry->listed) entry->list->erase(entry->pos);  // not when it was evicted already
  });
}

// Raises the address's count but not the relay's, the counterpart of open_connection with an empty
// key. The key here must not be empty, because release_connection would then skip the address and
// its count would stay raised.
Admission::Ticket Admission::attribute_connection(const std::string& key, Refusal* why) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto& a = s.entry(key, Clock::now());
  if (a.connections >= s.limits.connections_per_address) {
    if (why != nullptr) *why = Refusal::address_connections;
    return nullptr;
  }
  ++a.connections;
  if (why != nullptr) *why = Refusal::none;
  return Ticket(static_cast<void*>(state_.get()),
                [state = state_, key](void*) { state->release_connection(key, false); });
}

// Two budgets apply: sessions alive now and creations within the window. Ending a session lowers
// only the first, so with a limit of 3 creations, a fourth within the window is refused even if
// the first three have ended.
Admission::Ticket Admission::start_session(const std::string& key, Clock::time_point now, Refusal* why) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto& a = s.entry(key, now);
  s.idle(a, now);  // drops creations that left the window
  Refusal r = Refusal::none;
  if (a.sessions >= s.limits.sessions_per_address) {
    r = Refusal::address_sessions;
  } else if (a.creations.size() >= s.limits.creations_per_address) {
    r = Refusal::address_creations;
  }
  if (why != nullptr) *why = r;
  if (r != Refusal::none) {
    s.forget_if_idle(key);
    return nullptr;
  }
  ++a.sessions;
  a.creations.push_back(now);
  return Ticket(static_cast<void*>(state_.get()), [state = state_, key](void*) { state->release_session(key); });
}

std::size_t Admission::open_connections() {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t Admission::open_desktops() {
  std::lock_guard lock(state_->mutex);
  return state_->desktops;
}

std::size_t Admission::live_sessions(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  // Uses find so that asking about an unknown address does not add it.
  auto it = state_->by_address.find(key);
  return it == state_->by_address.end() ? 0 : it->second.sessions;
}

// May include addresses with nothing open whose creations have not been cleared out yet.
std::size_t Admission::tracked_addresses() {
  std::lock_guard lock(state_->mutex);
  return state_->by_address.size();
}

}  // namespace cuevane::relay
