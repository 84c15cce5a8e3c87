// Secrets, the pairing attempt limits and the session store.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "relay/attempt_limiter.h"
#include "relay/memory_session_store.h"
#include "relay/secure_random.h"
#include "relay/session.h"

namespace cuevane::relay {
namespace {

using namespace std::chrono_literals;

TEST(SecureRandom, PairingCodesAreSixDigitsAndSpread) {
  std::set<std::string> seen;
  int leading_zero = 0;
  for (int i = 0; i < 2000; ++i) {
    auto c = random_pairing_code();
    ASSERT_EQ(c.size(), 6u);
    ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
    leading_zero += c[0] == '0';
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 1990u);  // collisions among 2000 of a million are rare
  EXPECT_GT(leading_zero, 100);   // ~200 expected: codes below 100000 keep their zeros
}

TEST(SecureRandom, TokensCarryAtLeast128BitsInBase64Url) {
  auto t = random_token(32);
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(random_token(16), random_token(16));
  const unsigned char bytes[] = {0xfb, 0xff, 0x00, 'a'};
  EXPECT_EQ(base64url(bytes, 1), "-w");
  EXPECT_EQ(base64url(bytes, 2), "-_8");
  EXPECT_EQ(base64url(bytes, 3), "-_8A");
  EXPECT_EQ(base64url(bytes, 4), "-_8AYQ");
}

TEST(SecureRandom, ConstantTimeEqualComparesWholeSecrets) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(AttemptLimiter, BlocksAnAddressAfterItsBudgetUntilTheWindowPasses) {
  AttemptLimiter limiter(3, 1000, 60s);
  auto t0 = AttemptLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.blocked_for("10.0.0.1", t0).count(), 0);
    limiter.record_failure("10.0.0.1", t0);
  }
  EXPECT_EQ(limiter.blocked_for("10.0.0.1", t0 + 1s), 59s);
  EXPECT_EQ(limiter.blocked_for("10.0.0.2", t0 + 1s).count(), 0);  // others unaffected
  EXPECT_EQ(limiter.blocked_for("10.0.0.1", t0 + 60s).count(), 0);
}

TEST(AttemptLimiter, RelayWideBudgetStopsFailedAddressesAndThenEveryone) {
  AttemptLimiter limiter(100, 5, 10s);
  auto t0 = AttemptLimiter::Clock::now();
  for (int i = 0; i < 5; ++i) limiter.record_failure("10.0.0." + std::to_string(i), t0 + 1s * i);
  // Spent: addresses that failed wait until the oldest failure leaves the window...
  EXPECT_EQ(limiter.blocked_for("10.0.0.4", t0 + 5s), 5s);
  // ...while an address that never failed still gets its try, from a second budget.
  EXPECT_EQ(limiter.blocked_for("192.168.1.1", t0 + 5s).count(), 0);
  for (int i = 0; i < 5; ++i) limiter.record_failure("192.168.1." + std::to_string(i), t0 + 5s);
  EXPECT_EQ(limiter.blocked_for("192.168.9.9", t0 + 5s), 5s);          // both spent: nobody tries
  EXPECT_EQ(limiter.blocked_for("192.168.9.9", t0 + 10s).count(), 0);  // the window slid on
  EXPECT_EQ(limiter.blocked_for("10.0.0.4", t0 + 10s), 5s);
  EXPECT_EQ(limiter.blocked_for("10.0.0.4", t0 + 15s).count(), 0);
}

TEST(AttemptLimiter, AttemptsRacingOnManyThreadsSpendTheBudgetExactly) {
  AttemptLimiter limiter(10, 1000, 60s);
  auto now = AttemptLimiter::Clock::now();
  std::atomic<int> tried{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto wait = limiter.attempt("10.0.0.1", now, [&] {
          ++tried;
          std::this_thread::yield();  // a claim takes a moment: another attempt could slip in
          return false;
        });
        if (wait.count() > 0) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tried, 10);
  EXPECT_EQ(refused, 70);
  EXPECT_EQ(limiter.attempt("10.0.0.2", now, [] { return true; }).count(), 0);  // another address tries
}

// An attacker who fails once, saves the rest of the first window's budget for its last moment
// and then tries whenever the limiter lets it, for twenty minutes: no code lifetime (five
// windows) ever sees more failures than five times the budgets, wherever the lifetime starts.
// (Fixed windows let six windows' worth into one lifetime this way.)
TEST(AttemptLimiter, MeasuredGuessesPerCodeLifetimeStayWithinTheBudget) {
  constexpr unsigned kPerAddress = 10, kGlobal = 60;
  constexpr std::chrono::milliseconds kWindow = 60s, kLifetime = 300s, kStep = 100ms;
  struct Case {
    unsigned addresses;  // the attacker's, used round-robin
    std::size_t budget;  // most failures in one lifetime
  };
  // Few addresses are held by the relay-wide budget; a fresh address per guess also spends the
  // second one, never more.
  const Case cases[] = {{20, 5 * kGlobal}, {100'000, 5 * 2 * kGlobal}};
  for (const auto& c : cases) {
    AttemptLimiter limiter(kPerAddress, kGlobal, kWindow);
    auto t0 = AttemptLimiter::Clock::now();
    std::vector<AttemptLimiter::Clock::time_point> failures;
    unsigned next = 0;
    auto try_at = [&](AttemptLimiter::Clock::time_point t) {
      std::string address = "10." + std::to_string(next++ % c.addresses);
      if (limiter.blocked_for(address, t).count() != 0) return;
      limiter.record_failure(address, t);
      failures.push_back(t);
    };
    try_at(t0);
    for (auto t = t0 + kWindow - 2 * kStep; t < t0 + 20min; t += kStep) {
      for (unsigned tries = 0; tries < 50; ++tries) {
        try_at(t);
      }
    }
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < failures.size(); ++i) {
      while (failures[j] + kLifetime <= failures[i]) ++j;
      most = std::max(most, i - j + 1);
    }
    EXPECT_LE(most, c.budget) << c.addresses << " addresses";
    EXPECT_GE(most, c.budget * 9 / 10) << "the attacker should get close to the budget";
  }
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> create(SessionStore::Clock::time_point expires) {
    return store.create_session(
        [this](const std::string& id, const std::string& code) {
          codes.push_back(code);
          return std::make_shared<Session>(io, config, store, id, code, "resume");
        },
        expires);
  }
  boost::asio::io_context io;
  RelayConfig config;
  MemorySessionStore store{3};
  std::vector<std::string> codes;
};

TEST_F(StoreTest, CodesAreSingleUseAndExpire) {
  auto now = SessionStore::Clock::now();
  auto a = create(now + 60s);
  auto b = create(now - 1s);  // already expired
  ASSERT_TRUE(a && b);
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_EQ(store.claim(codes[0], now), a);
  EXPECT_EQ(store.claim(codes[0], now), nullptr);
  EXPECT_EQ(store.claim(codes[1], now), nullptr);
  EXPECT_EQ(store.find(a->id()), a);
  store.remove(a->id());
  EXPECT_EQ(store.find(a->id()), nullptr);
}

TEST_F(StoreTest, RefusesSessionsBeyondItsCapacityAndFreesCodesOnRemove) {
  auto now = SessionStore::Clock::now();
  auto a = create(now + 60s);
  ASSERT_TRUE(create(now + 60s) && create(now + 60s));
  EXPECT_EQ(create(now + 60s), nullptr);
  store.remove(a->id());
  EXPECT_EQ(store.claim(codes[0], now), nullptr);  // a removed session's code is gone too
  EXPECT_NE(create(now + 60s), nullptr);
}

}  // namespace
}  // namespace cuevane::relay
