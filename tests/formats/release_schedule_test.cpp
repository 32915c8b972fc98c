// The release schedule of a stream fetched ahead of time: due times by deadline from one
// anchor, a lead over real time, the PCR jump rules, durations for data without a clock,
// and a new anchor for a writer that fell far behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "formats/pacing.h"

namespace {

constexpr uint64_t kMs27 = 27000;  // one millisecond of PCR

// One piece: its PCR (or -1) or a duration it advances by after release, the wall time
// it is asked at, and the wait expected.
struct Piece {
  int64_t pcr_ms;     // -1: no PCR
  int64_t now_ms;
  int64_t want_wait;
  int64_t advance_us = 0;  // after the piece went (data without PCRs)
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
  int anchors;
};

class Schedule : public ::testing::TestWithParam<Case> {};

TEST_P(Schedule, Waits) {
  kx::ReleaseSchedule s(1000, 3000);
  for (std::size_t i = 0; i < GetParam().pieces.size(); ++i) {
    const Piece& p = GetParam().pieces[i];
    if (p.pcr_ms >= 0) s.on_pcr(static_cast<uint64_t>(p.pcr_ms) * kMs27);
    EXPECT_EQ(s.wait_ms(p.now_ms), p.want_wait) << "piece " << i;
    if (p.advance_us > 0) s.advance_us(p.advance_us);
  }
  EXPECT_EQ(s.anchors(), GetParam().anchors);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Schedule,
    ::testing::Values(
        // The first second of stream goes at once; then each piece at its time less 1 s.
        Case{"lead", {{5000, 100, 0}, {5500, 100, 0}, {6000, 100, 0}, {6500, 100, 500}, {6500, 600, 0}}, 1},
        // Time spent elsewhere is made up at once, not added to every later wait.
        Case{"late_made_up", {{0, 0, 0}, {2000, 1000, 0}, {4000, 3500, 0}, {5000, 3500, 500}}, 1},
        // Later than 3 s: a new anchor, the next second out at once again.
        Case{"far_late_anchors_again",
             {{0, 0, 0}, {1000, 0, 0}, {2000, 6000, 0}, {3000, 6000, 0}, {4000, 6000, 1000}},
             2},
        // A clock that goes back costs no time.
        Case{"back", {{9000, 0, 0}, {100, 0, 0}, {1100, 0, 0}, {2100, 0, 1000}}, 1},
        // Nor does one that leaps further than any wait before a usual interval is known.
        Case{"leap", {{0, 0, 0}, {500000, 0, 0}, {501000, 0, 0}, {502000, 0, 1000}}, 1},
        // A leap ten times the usual interval counts as one usual interval (1.1 s as 0.1 s).
        Case{"splice", {{0, 0, 0}, {100, 0, 0}, {1200, 0, 0}, {1300, 0, 0}, {2300, 0, 300}}, 1},
        // Without PCRs the durations given move the clock; the next PCR is measured anew.
        Case{"durations",
             {{-1, 0, 0, 1500000}, {-1, 0, 500, 1500000}, {7777, 0, 2000}, {8777, 0, 2000}},
             1},
        // No wait is longer than the cap: the caller asks again.
        Case{"cap", {{0, 0, 0}, {1500, 0, 500}, {3000, 0, 2000}, {4500, 0, 2000}}, 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(ScheduleReset, NextPieceAnchorsAtOnce) {
  kx::ReleaseSchedule s(1000, 3000);
  s.on_pcr(0);
  EXPECT_EQ(s.wait_ms(0), 0);
  s.on_pcr(1800 * kMs27);
  EXPECT_EQ(s.wait_ms(0), 800);
  s.reset();
  s.on_pcr(500000 * kMs27);
  EXPECT_EQ(s.wait_ms(0), 0);
  EXPECT_EQ(s.anchors(), 2);
}

}  // namespace
