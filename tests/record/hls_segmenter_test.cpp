// The single-rate segmenter: cuts at key frames by media time, PAT and PMT first in every
// segment, the newest ten files kept, the list in playing order across the number wrap,
// writes that go on after a short write and drop data once the disk refuses it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <ctime>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/os/file.h"
#include "core/os/sync.h"
#include "core/os/time.h"
#include "formats/flv.h"
#include "formats/ts_marks.h"
#include "ingest/channel_info.h"
#include "record/hls_names.h"
#include "record/hls_segmenter.h"
#include "record/hls_stream.h"
#include "support/harness.h"

namespace {

using kx::HlsSegmentFiles;
using kx::HlsSegmentListPtr;

class Segmenter : public ::testing::Test {
 protected:
  void SetUp() override {
    ch = std::make_shared<kx::Channel_Info>();
    ch->def.nChannel_No = 7;
  }
  void TearDown() override { kx::set_hls_write_for_tests(nullptr); }

  // Feeds seconds of stream through a TS segmenter with the given target.
  void feed_ts(kxrec::TsStream& s, int target_ms, int64_t seconds, HlsSegmentFiles& files) {
    kx::TsSegmenter seg(files, target_ms);
    feed_with(seg, s, seconds);
  }
  void feed_with(kx::TsSegmenter& seg, kxrec::TsStream& s, int64_t seconds) {
    const int64_t end = s.ms + seconds * 1000;
    while (s.ms < end) {
      std::vector<uint8_t> e = s.next();
      const kx::TsMarks m = kx::ts_entry_marks(e.data(), static_cast<int>(e.size()));
      kx::EntryMeta meta;
      meta.pat_pos = m.pat_pos;
      meta.ra_pos = m.ra_pos;
      meta.pcr = m.pcr;
      ASSERT_TRUE(seg.entry(e.data(), static_cast<int>(e.size()), meta, s.video, 0));
    }
  }
  std::string seg_file(uint32_t number) const { return dir / kx::hls_segment_name(7, number); }

  std::shared_ptr<kx::Channel_Info> ch;
  kxt::TempDir dir;
};

struct CutCase {
  int gop_ms, target_ms;
  bool tables;
  int64_t want_ms;  // each listed segment's duration
};

TEST_F(Segmenter, CutsAtKeyFramesOnceTheTargetHasPassed) {
  const CutCase cases[] = {
      {1000, 2000, true, 2000},   // key frames every second: two-second segments
      {3000, 2000, true, 3000},   // key frames rarer than the target: cut at the next one
      {1000, 2000, false, 2000},  // the source repeats no PAT/PMT: ours go first
      {520, 1000, true, 1040},    // the first key frame at or after the target
      {960, 1000, true, 960},     // or just before it: the clocks of entries and pictures differ a little
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.gop_ms);
    kxt::TempDir d;
    HlsSegmentFiles files(*ch, d.path());
    kxrec::TsStream s;
    s.gop_ms = c.gop_ms;
    s.tables = c.tables;
    feed_ts(s, c.target_ms, 20, files);
    HlsSegmentListPtr list = ch->rt.hls_segments();
    ASSERT_TRUE(list);
    ASSERT_GE(list->segments.size(), 4u);
    EXPECT_EQ(list->first_sequence + list->segments.size(), files.sequence());  // all finished ones on disk
    for (std::size_t i = 0; i < list->segments.size(); ++i) {
      const kx::HlsSegment& g = list->segments[i];
      EXPECT_EQ(g.number, list->first_sequence + i);
      EXPECT_EQ(g.name, kx::hls_segment_name(7, g.number));
      EXPECT_EQ(g.duration_ms, c.want_ms) << i;
      EXPECT_EQ(kxrec::check_segment_start(kxt::slurp(d / g.name)), "") << g.name;
    }
    // The one being written is on disk but not listed.
    EXPECT_TRUE(kx::file_exists(d / kx::hls_segment_name(7, files.sequence())));
    EXPECT_EQ(list->segments.back().number + 1, files.sequence());
  }
}

// Without video the stream is cut at a PAT once the target has passed.
TEST_F(Segmenter, StreamWithoutVideoIsCutAtItsTables) {
  HlsSegmentFiles files(*ch, dir.path());
  kxrec::TsStream s;
  s.video = false;
  feed_ts(s, 1000, 6, files);
  HlsSegmentListPtr list = ch->rt.hls_segments();
  ASSERT_TRUE(list);
  ASSERT_GE(list->segments.size(), 4u);
  for (const kx::HlsSegment& g : list->segments) {
    EXPECT_EQ(g.duration_ms, 1000);
    EXPECT_EQ(kxrec::check_segment_start(kxt::slurp(dir / g.name), false), "") << g.name;
  }
}

// A clock that jumps (a new source, a wrap) neither ends a segment early nor makes one
// last for the size of the jump: the step across it counts nothing, so the segment with
// the jump ends at the key frame after the target (1 s key frames).
TEST_F(Segmenter, ClockJumpsCountNoTime) {
  for (int64_t jump : {int64_t{-3600000}, int64_t{3600000}}) {
    SCOPED_TRACE(jump);
    kxt::TempDir d;
    HlsSegmentFiles files(*ch, d.path());
    kx::TsSegmenter seg(files, 2000);
    kxrec::TsStream s;
    feed_with(seg, s, 5);
    s.shift = jump;
    feed_with(seg, s, 6);
    HlsSegmentListPtr list = ch->rt.hls_segments();
    ASSERT_TRUE(list);
    ASSERT_GE(list->segments.size(), 4u);
    for (const kx::HlsSegment& g : list->segments) {
      EXPECT_GE(g.duration_ms, 1960) << g.name;
      EXPECT_LE(g.duration_ms, 2960) << g.name;
    }
  }
}

TEST_F(Segmenter, KeepsTheNewestTenFilesAndListsOnlyThose) {
  HlsSegmentFiles files(*ch, dir.path());
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(files.open_next());
    const uint8_t b[188] = {0x47};
    files.write(b, sizeof b);
    files.finish(1000);
    EXPECT_LE(kxt::names_in(dir.path()).size(), 10u);
  }
  ASSERT_TRUE(files.open_next());  // 26: 16 goes
  const std::vector<std::string> names = kxt::names_in(dir.path());
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), kx::hls_segment_name(7, 17));
  EXPECT_EQ(names.back(), kx::hls_segment_name(7, 26));
  HlsSegmentListPtr list = ch->rt.hls_segments();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->segments.size(), 9u);
  EXPECT_EQ(list->first_sequence, 17u);
  EXPECT_EQ(list->segments.front().number, 17u);
  EXPECT_EQ(list->segments.back().number, 25u);
}

// Numbers wrap at 1,000,000; the list stays in playing order and its sequence goes on.
TEST_F(Segmenter, NumberWrapKeepsPlayingOrder) {
  {
    HlsSegmentFiles files(*ch, dir.path());
    files.number_next_as(999995);
    for (int i = 0; i < 14; ++i) {
      ASSERT_TRUE(files.open_next());
      files.finish(2000);
    }
    HlsSegmentListPtr list = ch->rt.hls_segments();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->segments.size(), 10u);
    EXPECT_EQ(list->first_sequence, 999999u);
    const uint32_t want[] = {999999, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(list->segments[i].number, want[i]) << i;
    EXPECT_EQ(list->segments[1].name, "ch_7_hls_000000.ts");
    EXPECT_FALSE(kx::file_exists(seg_file(999998)));  // ten back from 000008
    EXPECT_TRUE(kx::file_exists(seg_file(999999)));
  }
  EXPECT_EQ(ch->rt.hls_segments(), nullptr);  // cleared when the segmenter ends
}

long g_short_calls = 0;
int64_t short_write(kx::File& f, const void* p, std::size_t n) {
  ++g_short_calls;
  return f.write_some(p, n < 1000 ? n : 1000);
}
int g_fail_writes = 0;
int64_t full_disk(kx::File& f, const void* p, std::size_t n) {
  if (g_fail_writes > 0) {
    --g_fail_writes;
    errno = ENOSPC;
    return -1;
  }
  return f.write_some(p, n);
}

TEST_F(Segmenter, ShortWritesGoOnWhereTheyStopped) {
  kx::set_hls_write_for_tests(short_write);
  HlsSegmentFiles files(*ch, dir.path());
  ASSERT_TRUE(files.open_next());
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    kxrec::TsStream s;
    std::vector<uint8_t> e = s.next();
    e[100] = static_cast<uint8_t>(i);
    files.write(e.data(), e.size());
    want.append(reinterpret_cast<const char*>(e.data()), e.size());
  }
  files.finish(1000);
  EXPECT_GT(g_short_calls, 3000);
  EXPECT_EQ(kxt::slurp(seg_file(1)), want);
}

TEST_F(Segmenter, FailedWritesAreLoggedOnceAndDropped) {
  kxt::WorkDirScope scope;
  kx::log_set_mode(kx::Sink::Admin, 1);
  kx::set_hls_write_for_tests(full_disk);
  g_fail_writes = 1000000;
  {
    HlsSegmentFiles files(*ch, dir.path());
    kxrec::TsStream s;
    feed_ts(s, 1000, 30, files);  // no spinning: the whole stream goes by
    EXPECT_GT(files.write_errors(), 10u);
    g_fail_writes = 0;  // the disk has room again
    feed_ts(s, 1000, 4, files);
    HlsSegmentListPtr list = ch->rt.hls_segments();
    ASSERT_TRUE(list);
    EXPECT_EQ(kxrec::check_segment_start(kxt::slurp(dir / list->segments.back().name)), "");
  }
  kx::close_logs();
  kx::log_set_mode(kx::Sink::Admin, 1000);
  const std::string log = kxt::slurp(scope / "log/admin_system.log");
  EXPECT_EQ(kxt::count_of(log, "HLS Filename: ["), 1) << log;
  EXPECT_EQ(kxt::count_of(log, "errno [28]"), 1);
}

std::atomic<int> g_block{0};    // 1: segment writes wait until it is 0 again
std::atomic<int> g_blocked{0};  // a write is waiting
int64_t blocking_write(kx::File& f, const void* p, std::size_t n) {
  if (g_block.load()) {
    g_blocked.store(1);
    kxt::wait_until([] { return g_block.load() == 0; }, 20000);
  }
  return f.write_some(p, n);
}

// A segmenter held up by its disk while the input laps it: it never slows the input, says
// so once per lap, ends the segment it had and starts the next at a key frame.
TEST_F(Segmenter, OvertakenReaderStartsAgainAtAKeyFrame) {
  kxt::WorkDirScope scope;
  kx::log_set_mode(kx::Sink::Admin, 1);
  kx::RealBufferPtr ring = kx::make_real_buffer(256, 6);
  ASSERT_TRUE(ring);
  ch->rt.set_ring(ring);
  ch->rt.nInput_Format.store(2);
  ch->rt.set_on();
  g_block = 1;
  g_blocked = 0;
  kx::set_hls_write_for_tests(blocking_write);
  std::atomic<bool> end{false};
  kx::Stop stop;
  std::thread seg([&] { kx::hls_segment(ch, dir.path(), 1, [&] { return end.load(); }, stop); });
  kxrec::TsStream s;
  auto commit = [&](int n, bool paced) {
    for (int i = 0; i < n; ++i) {
      const std::vector<uint8_t> e = s.next();
      ring->commit(e.data(), static_cast<int>(e.size()));
      if (paced) kx::sleep_ms(1);
    }
  };
  const int64_t deadline = kx::mono_ms() + 20000;
  while (!g_blocked.load() && kx::mono_ms() < deadline) commit(1, true);  // until the first segment is written
  ASSERT_TRUE(g_blocked.load());
  commit(1000, false);  // four rings while the disk holds the segmenter
  g_block = 0;
  HlsSegmentListPtr list;
  EXPECT_TRUE(kxt::wait_until([&] {
    commit(5, true);
    list = ch->rt.hls_segments();
    return list && list->segments.size() >= 4;
  }, 20000));
  end = true;
  stop.set();
  seg.join();
  ASSERT_TRUE(list);
  for (const kx::HlsSegment& g : list->segments)
    EXPECT_EQ(kxrec::check_segment_start(kxt::slurp(dir / g.name)), "") << g.name;
  // The stream entered again after the lap is a discontinuity for the players.
  bool broken = list->discontinuity_sequence > 0;
  for (const kx::HlsSegment& g : list->segments) broken = broken || g.discontinuity;
  EXPECT_TRUE(broken);
  kx::close_logs();
  kx::log_set_mode(kx::Sink::Admin, 1000);
  const std::string log = kxt::slurp(scope / "log/admin_system.log");
  EXPECT_GE(kxt::count_of(log, "]: CH [7] HLS segmenter overtaken by the input"), 1) << log;
  EXPECT_EQ(kxt::count_of(log, "]: Channel [7] Exit HLS File : ["), 1);
}

// A 20 Mbit/s channel (1900 entries a second) committed in real time is cut into segments
// as it comes (what it costs is measured by bench/side_thread_bench).
TEST_F(Segmenter, BusyChannelIsSegmentedAsItComes) {
  kx::RealBufferPtr ring = kx::make_real_buffer(4000, 6);
  ASSERT_TRUE(ring);
  ch->rt.set_ring(ring);
  ch->rt.nInput_Format.store(2);
  ch->rt.set_on();
  std::atomic<bool> end{false};
  kx::Stop stop;
  std::thread seg([&] {
    kx::hls_segment(ch, dir.path(), 2, [&] { return end.load(); }, stop);
  });
  kxrec::TsStream s;
  s.step_ms = 1;
  const int64_t t0 = kx::mono_ms();
  for (int tick = 1; tick <= 300; ++tick) {  // 3 s in 10 ms steps
    for (int i = 0; i < 19; ++i) {
      const std::vector<uint8_t> e = s.next();
      ring->commit(e.data(), static_cast<int>(e.size()));
    }
    const int64_t next = t0 + tick * 10;
    if (next > kx::mono_ms()) kx::sleep_ms(next - kx::mono_ms());
  }
  HlsSegmentListPtr list = ch->rt.hls_segments();
  end = true;
  stop.set();
  seg.join();
  ASSERT_TRUE(list);
  EXPECT_GE(list->segments.size(), 2u);
}

// FLV tags muxed: every segment starts with PAT, PMT and the key frame's PES.
TEST_F(Segmenter, FlvTagsAreCutAtKeyFrames) {
  HlsSegmentFiles files(*ch, dir.path());
  kx::FlvSegmenter seg(files, 2000);
  // avcC: version 1, profile, compat, level, 4-byte lengths, 1 SPS, 1 PPS.
  const std::vector<uint8_t> avc = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E,
                                    1, 0, 2, 0x68, 0xCE};
  const std::vector<uint8_t> aac = {0xAF, 0, 0x12, 0x10};
  ASSERT_TRUE(seg.tag(kx::kFlvTagVideo, 0, avc.data(), avc.size()));
  ASSERT_TRUE(seg.tag(kx::kFlvTagAudio, 0, aac.data(), aac.size()));
  for (uint32_t ms = 0; ms < 20000; ms += 40) {
    const bool key = ms % 1000 == 0;
    const std::vector<uint8_t> pic = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 3,
                                      static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84};
    ASSERT_TRUE(seg.tag(kx::kFlvTagVideo, ms + 5000, pic.data(), pic.size()));
    const std::vector<uint8_t> snd = {0xAF, 1, 0x21, 0x10, 0x04};
    ASSERT_TRUE(seg.tag(kx::kFlvTagAudio, ms + 5010, snd.data(), snd.size()));
  }
  HlsSegmentListPtr list = ch->rt.hls_segments();
  ASSERT_TRUE(list);
  ASSERT_GE(list->segments.size(), 8u);
  for (const kx::HlsSegment& g : list->segments) {
    EXPECT_EQ(g.duration_ms, 2000) << g.name;
    const std::string bytes = kxt::slurp(dir / g.name);
    ASSERT_GE(bytes.size(), 3 * 188u);
    EXPECT_EQ(bytes[1] & 0x1F, 0);  // PAT
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0);
    // Then the PMT, then the key frame's PES with its random-access flag.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * 188;
    EXPECT_TRUE(p[1] & 0x40);
    EXPECT_TRUE((p[3] & 0x20) && (p[5] & 0x40)) << g.name;
  }
}

// An FLV channel's tag ring, followed by the segmenting loop: it enters at a key frame tag
// and every segment starts with PAT, PMT and the key frame.
std::vector<uint8_t> flv_unit(int type, uint32_t ms, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> u = {0, 0, 0, 0, static_cast<uint8_t>(type), static_cast<uint8_t>(body.size() >> 16),
                            static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()),
                            static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms),
                            static_cast<uint8_t>(ms >> 24), 0, 0, 0};
  u.insert(u.end(), body.begin(), body.end());
  return u;
}

TEST_F(Segmenter, FlvRingIsFollowedFromAKeyFrame) {
  kxt::WorkDirScope scope;
  kx::log_set_mode(kx::Sink::Admin, 1);
  const std::vector<uint8_t> avc = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E,
                                    1, 0, 2, 0x68, 0xCE};
  auto setup = std::make_shared<kx::DecoderSetup>();
  setup->avc_header.assign(avc.begin(), avc.end());
  setup->aac_config = std::string("\xAF\x00\x12\x10", 4);
  ch->rt.set_setup(setup);
  kx::RealBufferPtr ring = kx::make_real_buffer(3000, 6);
  ASSERT_TRUE(ring);
  ch->rt.set_flv_ring(ring);
  ch->rt.set_ring(kx::make_real_buffer(16, 6));
  ch->rt.nInput_Format.store(1);
  ch->rt.set_on();
  std::atomic<bool> end{false};
  kx::Stop stop;
  std::thread seg([&] { kx::hls_segment(ch, dir.path(), 1, [&] { return end.load(); }, stop); });
  uint32_t ms = 520;  // the ring starts with pictures before a key frame
  HlsSegmentListPtr list;
  EXPECT_TRUE(kxt::wait_until([&] {
    for (int i = 0; i < 10; ++i, ms += 40) {
      const bool key = ms % 1000 == 0;
      const std::vector<uint8_t> pic = flv_unit(kx::kFlvTagVideo, ms, {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0,
                                                                      0, 0, 0, 3, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84});
      kx::EntryMeta m;
      m.keyframe_offset = key ? 0 : -1;
      ring->commit(pic.data(), static_cast<int>(pic.size()), m);
      const std::vector<uint8_t> snd = flv_unit(kx::kFlvTagAudio, ms + 10, {0xAF, 1, 0x21, 0x10, 0x04});
      ring->commit(snd.data(), static_cast<int>(snd.size()));
    }
    list = ch->rt.hls_segments();
    return list && list->segments.size() >= 3;
  }, 20000));
  end = true;
  stop.set();
  seg.join();
  kx::close_logs();
  kx::log_set_mode(kx::Sink::Admin, 1000);
  ASSERT_TRUE(list) << kxt::slurp(scope / "log/admin_system.log") << kxt::names_in(dir.path()).size();
  // The segmenter went on with what was already in the ring after the list was taken, and
  // each segment it opened deleted the one ten back: the newest three listed are still there.
  ASSERT_GE(list->segments.size(), 3u);
  for (std::size_t i = list->segments.size() - 3; i < list->segments.size(); ++i) {
    const kx::HlsSegment& g = list->segments[i];
    EXPECT_EQ(g.duration_ms, 1000) << g.name;
    const std::string bytes = kxt::slurp(dir / g.name);
    ASSERT_GE(bytes.size(), 3 * 188u) << g.name;
    EXPECT_EQ(bytes[1] & 0x1F, 0);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * 188;
    EXPECT_TRUE((p[3] & 0x20) && (p[5] & 0x40)) << g.name;
  }
}

}  // namespace

namespace {

// The numbers of the listed segments that carry a discontinuity.
std::vector<uint32_t> breaks_of(const kx::HlsSegmentList& l) {
  std::vector<uint32_t> out;
  for (const kx::HlsSegment& g : l.segments)
    if (g.discontinuity) out.push_back(g.number);
  return out;
}

}  // namespace

// A resync (a lap, a new connection) breaks the stream: the first segment after it, and
// only that one, is listed as a discontinuity; a resync before any segment breaks nothing.
TEST_F(Segmenter, TheSegmentAfterAResyncIsADiscontinuity) {
  HlsSegmentFiles files(*ch, dir.path());
  kx::TsSegmenter seg(files, 1000);
  seg.resync();
  kxrec::TsStream a;
  feed_with(seg, a, 4);
  seg.resync();
  kxrec::TsStream b;
  b.shift = 3600000;  // another source: its clock far from the first one's
  feed_with(seg, b, 4);
  HlsSegmentListPtr list = ch->rt.hls_segments();
  ASSERT_TRUE(list);
  ASSERT_GE(list->segments.size(), 6u);
  // Segments 1-3 cut at a, the one the resync closed is 4, and 5 starts the new stream.
  EXPECT_EQ(breaks_of(*list), std::vector<uint32_t>{5});
  EXPECT_EQ(list->discontinuity_sequence, 0u);
}

// Each listed break that slides out of the list counts in the discontinuity sequence, in
// the list published at the moment it goes.
TEST_F(Segmenter, DiscontinuitySequenceCountsTheBreaksThatLeftTheList) {
  HlsSegmentFiles files(*ch, dir.path());
  const std::vector<uint64_t> broken = {3, 5, 14};
  for (uint64_t n = 1; n <= 30; ++n) {
    for (uint64_t b : broken)
      if (b == n) files.mark_break();
    ASSERT_TRUE(files.open_next());
    files.finish(1000);
    HlsSegmentListPtr list = ch->rt.hls_segments();
    ASSERT_TRUE(list);
    uint64_t gone = 0;
    std::vector<uint32_t> listed;
    for (uint64_t b : broken) {
      if (b > n) continue;
      if (b < list->first_sequence) ++gone;
      else listed.push_back(static_cast<uint32_t>(b));
    }
    EXPECT_EQ(list->discontinuity_sequence, gone) << n;
    EXPECT_EQ(breaks_of(*list), listed) << n;
  }
}

// The source reconnects into the same ring (the connection count moves on): the
// segmenter enters the new stream at a key frame and lists a discontinuity there.
TEST_F(Segmenter, AReconnectedSourceIsADiscontinuity) {
  kx::RealBufferPtr ring = kx::make_real_buffer(4000, 6);
  ASSERT_TRUE(ring);
  ch->rt.set_ring(ring);
  ch->rt.nInput_Format.store(2);
  ch->rt.set_on();
  std::atomic<bool> end{false};
  kx::Stop stop;
  std::thread seg([&] { kx::hls_segment(ch, dir.path(), 1, [&] { return end.load(); }, stop); });
  kxrec::TsStream s;
  auto listed = [&](std::size_t n) {
    return kxt::wait_until([&] {
      for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> e = s.next();
        ring->commit(e.data(), static_cast<int>(e.size()));
      }
      kx::sleep_ms(5);
      HlsSegmentListPtr l = ch->rt.hls_segments();
      return l && l->segments.size() >= n;
    }, 30000);
  };
  EXPECT_TRUE(listed(2));
  HlsSegmentListPtr before = ch->rt.hls_segments();
  ASSERT_TRUE(before);
  EXPECT_TRUE(breaks_of(*before).empty());
  s = kxrec::TsStream();
  s.shift = 7200000;
  ch->rt.set_on();  // the new connection's data follows
  const std::size_t had = before->segments.size();
  EXPECT_TRUE(listed(had + 4));
  HlsSegmentListPtr list = ch->rt.hls_segments();  // the list goes with the segmenter
  end = true;
  stop.set();
  seg.join();
  ASSERT_TRUE(list);
  const std::vector<uint32_t> b = breaks_of(*list);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_GT(b[0], before->segments.back().number);
  // Each segment holds one stream's media: the old one's before the break, the new one's
  // from it on; none of the old media is listed again.
  const uint64_t new_clock = uint64_t{7200000} * 27000;
  for (const kx::HlsSegment& g : list->segments) {
    const std::string bytes = kxt::slurp(dir / g.name);
    EXPECT_EQ(kxrec::check_segment_start(bytes), "") << g.name;
    int old_pcrs = 0, new_pcrs = 0;
    for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
      uint64_t pcr = 0;
      if (kx::first_pcr(reinterpret_cast<const uint8_t*>(bytes.data()) + at, 188, pcr) != 1) continue;
      ++(pcr >= new_clock ? new_pcrs : old_pcrs);
    }
    if (g.number < b[0]) EXPECT_EQ(new_pcrs, 0) << g.name;
    else EXPECT_EQ(old_pcrs, 0) << g.name;
  }
}
