// SPDX-License-Identifier: Apache-2.0
// Reconnect backoff arithmetic: the jitter generator, its seed, the jittered sleep and the
// doubling of the delay.

#include "connection/backoff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zeva2 {
namespace {

constexpr std::uint64_t kModulus = 2147483647;  // 2^31 - 1

TEST(JitterGenerator, FirstDrawsFromSeedOneAreTheMinstdSequence) {
  std::uint64_t state = 1;
  EXPECT_EQ(next_jitter(state), 48271u);
  EXPECT_EQ(next_jitter(state), 182605794u);
  EXPECT_EQ(next_jitter(state), 1291394886u);
  EXPECT_EQ(state, 1291394886u) << "the draw is the new state";
}

TEST(JitterGenerator, LargestStateNeedsSixtyFourBitProduct) {
  // 2^31 - 2 is -1 modulo 2^31 - 1, so the next state is the modulus minus the multiplier; a
  // 32-bit product would wrap and give something else.
  std::uint64_t state = kModulus - 1;
  EXPECT_EQ(next_jitter(state), kModulus - 48271u);
}

TEST(JitterGenerator, StaysInsideOneToModulusMinusOne) {
  for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{48271},
                                   kModulus / 2, kModulus - 2, kModulus - 1}) {
    std::uint64_t state = seed;
    for (int i = 0; i < 10000; ++i) {
      const std::uint64_t draw = next_jitter(state);
      ASSERT_GE(draw, 1u) << "seed " << seed << " draw " << i;
      ASSERT_LE(draw, kModulus - 1) << "seed " << seed << " draw " << i;
    }
  }
}

TEST(JitterSeed, CutsToLowThirtyTwoBitsThenReducesAndAvoidsZero) {
  struct Case {
    std::uint64_t monotonic_ns;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {0, 1},  // zero would keep the generator at zero
      {1, 1},
      {123456789, 123456789},
      {kModulus - 1, kModulus - 1},  // largest state kept as it is
      {kModulus, 1},                 // reduces to zero
      {kModulus + 5, 5},
      {0xfffffffeull, 1},  // 2 * modulus: zero again
      {0xffffffffull, 1},
      {0x100000000ull, 1},  // low 32 bits are zero
      {0x100000005ull, 5},  // the high bits are dropped before reducing
      {0xdeadbeef12345678ull, 0x12345678ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jitter_seed(c.monotonic_ns), c.seed) << "monotonic_ns " << c.monotonic_ns;
  }
}

TEST(BackoffSleep, KnownDrawsGiveKnownSleeps) {
  struct Case {
    std::uint64_t state;
    std::uint32_t base;
    std::uint32_t max_delay;
    std::uint32_t sleep;
    std::uint64_t state_after;
  };
  const Case cases[] = {
      // draw 48271: 48271 % 26 = 15
      {1, 100, 3000, 115, 48271},
      // small bases jitter by 48271 % 2 = 1
      {1, 7, 3000, 8, 48271},
      {1, 1, 3000, 2, 48271},
      // first base with a quarter-range: 48271 % 3 = 1
      {1, 8, 3000, 9, 48271},
      // draw 182605794: 182605794 % 26 = 20
      {48271, 100, 3000, 120, 182605794},
      // draw 1291394886: 1291394886 % 4 = 2
      {182605794, 12, 100, 14, 1291394886},
      // the cap wins over the jitter
      {1, 3000, 3000, 3000, 48271},
      {1, 1, 1, 1, 48271},
      {kModulus - 1, 1000, 1100, 1100, kModulus - 48271},
      // the largest configurable values do not overflow
      {kModulus - 1, 2147483647u, 2147483647u, 2147483647u, kModulus - 48271},
  };
  for (const Case& c : cases) {
    std::uint64_t state = c.state;
    EXPECT_EQ(backoff_sleep_ms(state, c.base, c.max_delay), c.sleep)
        << "state " << c.state << " base " << c.base << " max " << c.max_delay;
    EXPECT_EQ(state, c.state_after) << "exactly one draw per sleep";
  }
}

// Over many states, every sleep lies in [base, base + jitter] capped at the maximum, and every
// jitter value in that range shows up, so an off-by-one in the range is caught either way.
TEST(BackoffSleep, CoversExactlyTheJitterRangeForEachBase) {
  const std::uint32_t bases[] = {1, 2, 6, 7, 8, 9, 11, 12, 99, 100, 101, 400, 1600};
  for (const std::uint32_t base : bases) {
    const std::uint32_t jitter = base <= 7 ? 1 : base / 4;
    std::vector<bool> seen(jitter + 1, false);
    std::uint64_t state = 1;
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t sleep = backoff_sleep_ms(state, base, 0xffffffffu);
      ASSERT_GE(sleep, base) << "base " << base;
      ASSERT_LE(sleep, base + jitter) << "base " << base;
      seen[sleep - base] = true;
    }
    for (std::uint32_t extra = 0; extra <= jitter; ++extra) {
      EXPECT_TRUE(seen[extra]) << "base " << base << ": jitter " << extra << " never drawn";
    }
  }
}

TEST(BackoffSleep, NeverExceedsTheMaximum) {
  struct Case {
    std::uint32_t base;
    std::uint32_t max_delay;
  };
  const Case cases[] = {{100, 100}, {100, 110}, {7, 7}, {2400, 3000}, {3000, 3000}, {5, 5}};
  for (const Case& c : cases) {
    std::uint64_t state = 7;
    bool reached_cap = false;
    for (int i = 0; i < 5000; ++i) {
      const std::uint32_t sleep = backoff_sleep_ms(state, c.base, c.max_delay);
      ASSERT_GE(sleep, c.base);
      ASSERT_LE(sleep, c.max_delay) << "base " << c.base << " max " << c.max_delay;
      reached_cap = reached_cap || sleep == c.max_delay;
    }
    EXPECT_TRUE(reached_cap) << "base " << c.base << " max " << c.max_delay;
  }
}

TEST(DoubledDelay, DoublesBelowHalfTheMaximumOtherwiseTakesTheMaximum) {
  struct Case {
    std::uint32_t delay;
    std::uint32_t max_delay;
    std::uint32_t next;
  };
  const Case cases[] = {
      {100, 3000, 200},
      {1499, 3000, 2998},
      {1500, 3000, 3000},  // not below half: straight to the maximum
      {1600, 3000, 3000},
      {3000, 3000, 3000},
      // odd maximum: half is rounded down before comparing
      {999, 2001, 1998},
      {1000, 2001, 2001},
      {1, 1, 1},
      {1, 2, 2},
      {1, 3, 3},
      {1, 4, 2},
      {1, 5, 2},
      {2, 5, 5},
      {1073741822, 2147483647, 2147483644},
      {1073741823, 2147483647, 2147483647},  // the double would pass the maximum
      {2147483647, 2147483647, 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doubled_delay(c.delay, c.max_delay), c.next)
        << "delay " << c.delay << " max " << c.max_delay;
  }
}

// The consecutive failure sleeps with the default delays (initial 100, maximum 3000), driven the
// way the worker drives them, for many seeds: each step's sleep must lie in its band.
TEST(DefaultDelays, ConsecutiveFailuresSleepInTheirBands) {
  struct Band {
    std::uint32_t low;
    std::uint32_t high;
  };
  const Band bands[] = {{100, 125},   {200, 250},   {400, 500},   {800, 1000},
                        {1600, 2000}, {3000, 3000}, {3000, 3000}, {3000, 3000}};
  std::uint64_t seed_source = 1;
  for (int run = 0; run < 2000; ++run) {
    std::uint64_t state = jitter_seed(next_jitter(seed_source) * 2654435761u);
    std::uint32_t delay = 100;
    for (std::size_t step = 0; step < std::size(bands); ++step) {
      const std::uint32_t sleep = backoff_sleep_ms(state, delay, 3000);
      delay = doubled_delay(delay, 3000);
      ASSERT_GE(sleep, bands[step].low) << "run " << run << " step " << step;
      ASSERT_LE(sleep, bands[step].high) << "run " << run << " step " << step;
    }
  }
}

}  // namespace
}  // namespace zeva2
