// Faults contained to one connection: an exception escaping a handler closes the connection it
// came from, is counted and logged, and never ends the relay with every session in it.
#pragma once

#include <cstdint>
#include <exception>

#include <boost/asio/io_context.hpp>

namespace cuevane::relay {

// Counts one contained fault and logs it on standard error: the first at once, then at most one
// line every few seconds carrying the count, so a client repeating a fault cannot flood the log.
// Texts that may quote client input (JSON parse errors) are logged by kind only.
void note_fault(std::exception_ptr fault);
// Faults counted since the start.
std::uint64_t faults_so_far();

// Runs `f`; if it throws, the fault is noted and `conn.abort()` closes that one connection.
template <typename Connection, typename F>
void contain(Connection& conn, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    note_fault(std::current_exception());
    conn.abort();
  }
}

// io.run() for one thread of the pool, until the io_context stops. An exception thrown inside a
// library's composed operation (a parser, say) passes every connection's own guard: it is noted
// here and the thread rejoins the pool. The operation it came from is dropped with its handler,
// and with it the last hold on its connection, which closes.
void run_contained(boost::asio::io_context& io);

}  // namespace cuevane::relay
