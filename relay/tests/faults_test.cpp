// A fault in one handler closes that handler's connection and is counted; the relay goes on.
#include "relay/faults.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

namespace cuevane::relay {
namespace {

struct Connection {
  bool aborted = false;
  void abort() { aborted = true; }
};

TEST(Faults, AThrowingHandlerClosesItsConnectionIsCountedAndTheOthersRun) {
  boost::asio::io_context io;
  Connection faulty, healthy;
  int ran = 0;
  auto before = faults_so_far();
  // One thrown inside a library's operation (no connection guard), one inside a connection's own
  // handler, then work that must still run.
  boost::asio::post(io, [] { throw std::length_error("field value too large"); });
  boost::asio::post(io, [&] { contain(faulty, [] { throw std::runtime_error("broken"); }); });
  boost::asio::post(io, [&] { contain(healthy, [&] { ++ran; }); });
  run_contained(io);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(faulty.aborted);
  EXPECT_FALSE(healthy.aborted);
  EXPECT_EQ(faults_so_far() - before, 2u);
}

}  // namespace
}  // namespace cuevane::relay
