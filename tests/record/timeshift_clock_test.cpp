// The TS recording clock: one PCR PID, continuous across jumps, the wall clock without PCR.
#include <gtest/gtest.h>

#include "formats/ts_mux.h"
#include "record/hls_stream.h"
#include "record/timeshift_clock.h"

namespace {

TEST(TimeshiftClock, JumpsBackOrFarForwardKeepTheTimeContinuous) {
  struct Case {
    const char* what;
    int64_t jump_ms;  // added to the source clock after 20 s of media
    int rebases;
  } cases[] = {
      {"a looping file starts again at 0", -20000, 1},
      {"a small step back", -80, 1},
      {"a restarted source far ahead", 3600000, 1},
      {"a step of 9 s is media time", 9000, 0},
  };
  for (const Case& c : cases) {
    kx::TsRecordClock clock;
    int64_t src = 1000, last = -1;
    for (int i = 0; i < 1000; ++i) {  // 40 s of media, 40 ms a packet
      if (i == 500) src += c.jump_ms;
      clock.packet(kxrec::video_pcr(false, src).data(), 0);
      src += 40;
      ASSERT_GE(clock.ms(), last) << c.what;  // never backwards
      last = clock.ms();
    }
    const int64_t want = 999 * 40 + (c.rebases ? -40 : c.jump_ms);
    EXPECT_EQ(clock.ms(), want) << c.what;
    EXPECT_EQ(clock.rebases(), c.rebases) << c.what;
  }
}

TEST(TimeshiftClock, PcrWrapIsMediaTime) {
  kx::TsRecordClock clock;
  const int64_t wrap_ms = ((int64_t{1} << 33) / 90);  // the 33-bit base wraps here
  for (int64_t ms = wrap_ms - 2000; ms < wrap_ms + 2000; ms += 40) {
    clock.packet(kxrec::video_pcr(false, ms).data(), 0);
  }
  EXPECT_NEAR(clock.ms(), 3960, 2);
  EXPECT_EQ(clock.rebases(), 0);
}

TEST(TimeshiftClock, FollowsThePmtsPcrPidOnly) {
  kx::TsMuxState s;
  uint8_t pat[188], pmt[188];
  kx::ts_mux_pat(s, pat);
  kx::ts_mux_pmt_streams(s, pmt, false, true);  // the PCR is on the audio PID
  kx::TsRecordClock clock;
  clock.packet(pat, 0);
  clock.packet(pmt, 0);
  int64_t video = 500000;
  for (int i = 0; i < 250; ++i) {  // 10 s; the video PID's PCR is wild
    clock.packet(kxrec::video_pcr(false, video).data(), 0);
    video += (i % 2) ? -7000 : 9000;
    clock.packet(kxrec::audio_pcr(i * 40).data(), 0);
  }
  EXPECT_EQ(clock.pcr_pid(), kxtest::kAudioPid);
  EXPECT_EQ(clock.ms(), 249 * 40);
  EXPECT_EQ(clock.rebases(), 0);
}

TEST(TimeshiftClock, WithoutPcrTheWallClockAfterFiveSeconds) {
  kx::TsRecordClock clock;
  const kxrec::Packet plain = kxtest::video_more();
  for (int64_t now = 1000; now <= 5900; now += 100) {
    clock.packet(plain.data(), now);
    clock.idle(now);
  }
  EXPECT_FALSE(clock.on_wall_clock());
  EXPECT_EQ(clock.ms(), 0);
  for (int64_t now = 6000; now <= 9000; now += 100) clock.idle(now);
  EXPECT_TRUE(clock.on_wall_clock());
  EXPECT_EQ(clock.ms(), 8000);  // from the first packet, no hole
  // A PCR comes back: it is a new base and the time goes on from there.
  clock.packet(kxrec::video_pcr(false, 123456).data(), 9100);
  clock.packet(kxrec::video_pcr(false, 124456).data(), 9200);
  clock.idle(9200);
  EXPECT_FALSE(clock.on_wall_clock());
  EXPECT_EQ(clock.ms(), 9000);
}

}  // namespace
