// The time-shift TS player's clock: deadlines from one anchor, so a sleeper that
// overshoots every wait still plays at real time; a lead sent at once; clocks that go back
// or leap add no more than a usual interval; a player that stalled long anchors again instead of bursting.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "formats/pacing.h"
#include "formats/ts.h"
#include "players/dvr_clock.h"

namespace {

constexpr std::size_t kPkt = kx::kTsPacketSize;

// One packet of pid carrying a PCR (27 MHz).
void put_pcr_packet(std::vector<uint8_t>& out, int pid, uint64_t pcr27) {
  uint8_t p[kPkt] = {};
  const uint64_t base = pcr27 / 300, ext = pcr27 % 300;
  p[0] = kx::kTsSync;
  p[1] = static_cast<uint8_t>((pid >> 8) & 0x1f);
  p[2] = static_cast<uint8_t>(pid & 0xff);
  p[3] = 0x20;  // adaptation field only
  p[4] = 183;
  p[5] = 0x10;  // PCR
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7e | (ext >> 8));
  p[11] = static_cast<uint8_t>(ext & 0xff);
  for (std::size_t i = 12; i < kPkt; ++i) p[i] = 0xff;
  out.insert(out.end(), p, p + kPkt);
}

// A block of `count` PCRs of pid 256, `step_ms` apart from `from_ms`.
std::vector<uint8_t> block(int64_t from_ms, int count, int64_t step_ms) {
  std::vector<uint8_t> b;
  for (int i = 0; i < count; ++i) put_pcr_packet(b, 256, static_cast<uint64_t>((from_ms + i * step_ms) * 27000));
  return b;
}

// Plays `stream_s` seconds in blocks of 4 PCRs 40 ms apart, sleeping each wait plus
// `overshoot_ms`; returns the wall time taken in ms.
int64_t play(kx::DvrClock& c, int64_t stream_s, int64_t overshoot_ms) {
  int64_t now = 1000000, began = now;
  for (int64_t ms = 0; ms <= stream_s * 1000; ms += 160) {
    const std::vector<uint8_t> b = block(ms, 4, 40);
    c.on_packets(b.data(), b.size());
    now += 1;  // reading and sending
    const int64_t w = c.wait_ms(now);
    EXPECT_LE(w, kx::kPcrMaxWaitMs);
    if (w > 0) now += w + overshoot_ms;
  }
  return now - began;
}

TEST(DvrClock, OvershootingSleeperKeepsToTheStreamTimeLessTheLead) {
  struct Case {
    double tolerance;
    int64_t overshoot_ms;
    int64_t want_ms;  // wall time for 120 s of stream
  } const cases[] = {
      {0.0, 0, 120000 - 3000},  {0.0, 15, 120000 - 3000}, {0.5, 15, 60000 - 3000},
      {0.99, 0, 1200 - 1200},   {1.0, 15, 0},             {2.0, 0, 0},
  };
  for (const Case& k : cases) {
    kx::DvrClock c(k.tolerance, 3000, 10000);
    const int64_t took = play(c, 120, k.overshoot_ms);
    // One block's reading time per block and the last wait's overshoot at most.
    EXPECT_GE(took, k.want_ms) << k.tolerance << " " << k.overshoot_ms;
    EXPECT_LE(took, k.want_ms + 800 + k.overshoot_ms) << k.tolerance << " " << k.overshoot_ms;
    EXPECT_EQ(c.anchors(), k.tolerance < 1.0 ? 1 : 0);
  }
}

TEST(DvrClock, TheLeadGoesOutAtOnce) {
  kx::DvrClock c(0.0, 3000, 10000);
  int64_t ms = 0;
  for (; ms < 3000; ms += 160) {
    const std::vector<uint8_t> b = block(ms, 4, 40);
    c.on_packets(b.data(), b.size());
    ASSERT_EQ(c.wait_ms(5000), 0) << ms;
  }
  const std::vector<uint8_t> b = block(ms, 4, 40);
  c.on_packets(b.data(), b.size());
  EXPECT_GT(c.wait_ms(5000), 0);
}

TEST(DvrClock, ClockThatGoesBackAddsNoTimeOneThatLeapsAUsualIntervalOtherPidsNone) {
  kx::DvrClock c(0.0, 0, 10000);
  std::vector<uint8_t> b = block(100000, 3, 40);  // 80 ms
  put_pcr_packet(b, 300, 0);                      // another programme's clock
  put_pcr_packet(b, 256, 5000 * 27000ULL);        // went back
  put_pcr_packet(b, 256, 5040 * 27000ULL);        // +40 ms
  put_pcr_packet(b, 256, 900000 * 27000ULL);      // leapt: one usual interval, 40 ms
  put_pcr_packet(b, 256, 900040 * 27000ULL);      // +40 ms
  c.on_packets(b.data(), b.size());
  EXPECT_NEAR(c.stream_s(), 0.200, 1e-6);
  EXPECT_EQ(c.wait_ms(0), 0);  // anchored: what was sent so far is due now
  const std::vector<uint8_t> more = block(900080, 2, 40);  // +80 ms
  c.on_packets(more.data(), more.size());
  EXPECT_EQ(c.wait_ms(0), 80);
}

TEST(DvrClock, StalledPlayerAnchorsAgainInsteadOfBursting) {
  kx::DvrClock c(0.0, 1000, 10000);
  const std::vector<uint8_t> first = block(0, 2, 40);
  c.on_packets(first.data(), first.size());
  EXPECT_EQ(c.wait_ms(0), 0);
  // 30 s later (the player stalled) only 40 ms more of stream went out: long overdue.
  const std::vector<uint8_t> late = block(80, 1, 40);
  c.on_packets(late.data(), late.size());
  EXPECT_EQ(c.wait_ms(30000), 0);
  EXPECT_EQ(c.anchors(), 2);
  // From the new anchor: the lead at once, then real time.
  const std::vector<uint8_t> more = block(120, 50, 40);  // 2 s of stream
  c.on_packets(more.data(), more.size());
  EXPECT_EQ(c.wait_ms(30000), 2000 - 1000);
}

}  // namespace
