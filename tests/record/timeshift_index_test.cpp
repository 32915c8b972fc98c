// The time-shift index file form, the window geometry and the continuation of an earlier
// recording, as pure functions.
#include <gtest/gtest.h>

#include <string>

#include "record/timeshift_index.h"

namespace {

using kx::DvrIndexEntry;

TEST(TimeshiftIndex, LinesAreTheFileFormByteForByte) {
  EXPECT_EQ(kx::dvr_index_start_line(1765540000), "<Starttime>1765540000</Starttime>\r\n");
  EXPECT_EQ(kx::dvr_index_entry_line(125, 9876543210LL), "<Timestamp offset=\"9876543210\">125</Timestamp>\r\n");
  std::string text = kx::dvr_index_start_line(77);
  for (int i = 0; i < 5; ++i) text += kx::dvr_index_entry_line(i * 60, i * 1316LL * 100);
  const kx::DvrIndexFile f = kx::dvr_parse_index(text, 10);
  ASSERT_TRUE(f.has_start);
  EXPECT_EQ(f.start_time, 77);
  ASSERT_EQ(f.entries.size(), 5u);
  std::string again = kx::dvr_index_start_line(f.start_time);
  for (const DvrIndexEntry& e : f.entries) again += kx::dvr_index_entry_line(e.timestamp, e.offset);
  EXPECT_EQ(again, text);
}

TEST(TimeshiftIndex, MalformedLinesAreSkippedNeverReadAsZero) {
  const char* bad[] = {
      "<Timestamp offset=\"\">5</Timestamp>",          // no offset
      "<Timestamp offset=\"12\"></Timestamp>",         // no value
      "<Timestamp offset=\"12\">x</Timestamp>",        // not a number
      "<Timestamp offset=\"-4\">5</Timestamp>",        // negative offset
      "<Timestamp offset=\"12\">5</Timestamp>junk",    // trailing bytes
      "<Timestamp offset=\"12\">5",                    // cut short (a crash mid-write)
      "<Timestamp offset=\"1234567890123456789\">5</Timestamp>",  // overflows
      "<Timestamp>5</Timestamp>",
      "",
  };
  for (const char* line : bad) {
    const std::string text = "<Starttime>10</Starttime>\r\n<Timestamp offset=\"0\">3</Timestamp>\r\n" +
                             std::string(line) + "\r\n<Timestamp offset=\"188\">4</Timestamp>\r\n";
    const kx::DvrIndexFile f = kx::dvr_parse_index(text, 100);
    ASSERT_EQ(f.entries.size(), 2u) << line;
    EXPECT_EQ(f.entries[0], (DvrIndexEntry{3, 0})) << line;
    EXPECT_EQ(f.entries[1], (DvrIndexEntry{4, 188})) << line;
  }
  EXPECT_FALSE(kx::dvr_parse_index("<Starttime></Starttime>\r\n", 5).has_start);
  // Bare "\n" line ends are read too; only the first start counts.
  const kx::DvrIndexFile f = kx::dvr_parse_index("<Starttime>5</Starttime>\n<Starttime>9</Starttime>\n", 5);
  EXPECT_TRUE(f.has_start);
  EXPECT_EQ(f.start_time, 5);
}

TEST(TimeshiftIndex, MoreEntriesThanTheTableHoldsAreCut) {
  std::string text = kx::dvr_index_start_line(1);
  for (int i = 0; i < 9; ++i) text += kx::dvr_index_entry_line(i, i);
  const kx::DvrIndexFile f = kx::dvr_parse_index(text, 4);
  ASSERT_EQ(f.entries.size(), 4u);
  EXPECT_EQ(f.entries.back(), (DvrIndexEntry{3, 3}));
}

TEST(TimeshiftGeometry, Table) {
  struct Case {
    bool dvr;
    int64_t amount;
    int unit;
    int max, period;
    int64_t window;
  } cases[] = {
      {true, 120, 0, 120, 60, 7200},   // two hours: 120 entries a minute apart
      {true, 0, 0, 1, 60, 60},         // 0 gives 1
      {true, -5, 0, 1, 60, 60},
      {true, 2147483647, 0, 525600, 60, 525600LL * 60},  // a table that cannot be had is cut
      {false, 30, 1, 60, 30, 1800},    // 30 minutes: 60 entries, one every 30 s
      {false, 30, 0, 60, 1, 30},       // 30 s: 30 / 60 is 0, raised to 1
      {false, 2, 2, 60, 120, 7200},    // hours
      {false, 0, 0, 60, 1, 0},
      {false, -9, 1, 60, 1, 0},
  };
  for (const Case& c : cases) {
    const kx::DvrGeometry g = c.dvr ? kx::dvr_geometry_dvr(static_cast<int>(c.amount)) : kx::dvr_geometry_delay(c.amount, c.unit);
    EXPECT_EQ(g.max_index, c.max) << c.amount;
    EXPECT_EQ(g.period_s, c.period) << c.amount;
    EXPECT_EQ(g.window_s, c.window) << c.amount;
  }
}

// An earlier recording: file i begun at wall second start_i with entries every 60 s.
struct Previous {
  std::array<kx::DvrFoundFile, kx::kDvrFiles> found;
  void file(int i, int64_t mtime, int64_t start, int64_t first_ts, int n, int64_t media = 1000000) {
    kx::DvrFoundFile& f = found[static_cast<std::size_t>(i)];
    f.index_exists = true;
    f.index_mtime_ns = mtime;
    f.index.has_start = true;
    f.index.start_time = start;
    for (int k = 0; k < n; ++k) f.index.entries.push_back({first_ts + 60 * k, 1000LL * k});
    f.media_size = media;
  }
};

TEST(TimeshiftRecovery, NothingFoundStartsFresh) {
  Previous p;
  const kx::DvrRecovery r = kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 5000, 0);
  EXPECT_FALSE(r.previous);
}

TEST(TimeshiftRecovery, WithinTheWindowGoesOnInTheNewestFileWithFillers) {
  // 10-minute window; file 0 full (10 entries, seconds 0-540), file 1 has 4 (600-780),
  // begun at wall 10600: its last entry was at wall 10780. Restarted at wall 10900.
  Previous p;
  p.file(0, 100, 10000, 0, 10);
  p.file(1, 200, 10600, 600, 4, 3000);
  const kx::DvrRecovery r = kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10900, 0);
  ASSERT_TRUE(r.previous);
  ASSERT_FALSE(r.expired);
  EXPECT_EQ(r.last_file, 1);
  EXPECT_TRUE(r.have_before);
  EXPECT_EQ(r.last_recorded_sec, 10780);
  EXPECT_EQ(r.lost_s, 120);
  EXPECT_EQ(r.timestamp_offset, 900);  // 780 + 120: the axis stays the wall clock's
  EXPECT_EQ(r.start_time, 10000);      // wall second u is recording second u - 10000
  EXPECT_EQ(r.new_start_index, 6);
  EXPECT_EQ(r.needed_s, 480);
  EXPECT_EQ(r.base_offset, 3000);
  EXPECT_EQ(r.filler_timestamps, (std::vector<int64_t>{840, 900}));
  EXPECT_EQ(r.entries[0].size(), 10u);
  EXPECT_EQ(r.entries[1].size(), 4u);
}

TEST(TimeshiftRecovery, LostSecondsCountFromThisRunsLastEntry) {
  Previous p;
  p.file(2, 100, 10000, 0, 3);
  // The channel went off at wall 10200 after its last entry at 10120 (seconds 0-120).
  const kx::DvrRecovery r = kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10260, 10200);
  ASSERT_FALSE(r.expired);
  EXPECT_EQ(r.lost_s, 60);
  EXPECT_EQ(r.timestamp_offset, 180);
  EXPECT_FALSE(r.have_before);
  EXPECT_EQ(r.new_start_index, 0);
  EXPECT_EQ(r.filler_timestamps, (std::vector<int64_t>{180}));
}

TEST(TimeshiftRecovery, BeyondTheWindowExpiresWithOrWithoutTheFileBefore) {
  for (bool before : {true, false}) {
    Previous p;
    if (before) p.file(0, 100, 10000, 0, 10);
    p.file(1, 200, 10600, 600, 4);
    const kx::DvrRecovery r = kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10780 + 600, 0);
    EXPECT_TRUE(r.previous);
    EXPECT_TRUE(r.expired) << before;
  }
}

TEST(TimeshiftRecovery, NewestByModificationTimeThenByRecordingTime) {
  Previous p;
  p.file(3, 500, 10000, 0, 2);
  p.file(0, 500, 10120, 120, 2);  // same tick: the later seconds win
  EXPECT_EQ(kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10200, 0).last_file, 0);
  p.found[3].index_mtime_ns = 600;
  EXPECT_EQ(kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10200, 0).last_file, 3);
}

TEST(TimeshiftRecovery, EntriesPastTheMediaEndAreDropped) {
  Previous p;
  p.file(1, 200, 10000, 0, 5, 2500);  // offsets 0..4000; the media holds 2500 bytes
  const kx::DvrRecovery r = kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10200, 0);
  ASSERT_FALSE(r.expired);
  EXPECT_EQ(r.entries[1].size(), 3u);
  EXPECT_EQ(r.dropped_past_end, 2);
  EXPECT_EQ(r.last_timestamp, 120);
  // Without its media file nothing of the newest file is usable.
  p.found[1].media_size = -1;
  EXPECT_TRUE(kx::dvr_plan_recovery(p.found, kx::dvr_geometry_dvr(10), 10200, 0).expired);
}

}  // namespace
