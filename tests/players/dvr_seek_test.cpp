// The time-shift seek: which file and entry a player starts from for the second it asks
// for, across the four files of the ring, and the target of a delay channel.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "catalogue/channel_def.h"
#include "players/dvr_seek.h"

namespace {

using kx::DvrSeekResult;

struct FileFill {
  int64_t first;  // timestamp of entry 0
  int count;      // entries, one per 60 s
};

// A table of 5 entries per file; files[i] filled as given, offsets 1000 x entry + file.
kx::DvrTablePtr make_table(const std::vector<FileFill>& fill, int cur) {
  auto t = std::make_shared<kx::DvrTable>(1, 5, 60, kx::kDvrTs);
  for (int i = 0; i < static_cast<int>(fill.size()); ++i)
    for (int e = 0; e < fill[i].count; ++e) t->add(i, fill[i].first + 60 * e, 1000 * e + i);
  t->cur_index.store(cur);
  return t;
}

TEST(DvrSeek, FindsTheEntryAtOrBelowTheTarget) {
  struct Case {
    const char* what;
    std::vector<FileFill> fill;
    int cur;
    int64_t target;
    DvrSeekResult result;
    int file;
    int64_t entry;
  } cases[] = {
      {"in the one file", {{0, 4}}, 0, 130, DvrSeekResult::kFound, 0, 2},
      {"exactly on an entry", {{0, 4}}, 0, 120, DvrSeekResult::kFound, 0, 2},
      {"past the newest entry", {{0, 4}}, 0, 5000, DvrSeekResult::kFound, 0, 3},
      {"in the file before the current", {{0, 5}, {300, 2}}, 1, 250, DvrSeekResult::kFound, 0, 4},
      {"two files back", {{0, 5}, {300, 5}, {600, 1}}, 2, 65, DvrSeekResult::kFound, 0, 1},
      {"wrapping the ring", {{900, 3}, {0, 5}, {300, 5}, {600, 5}}, 0, 10, DvrSeekResult::kFound, 1, 0},
      {"wrapping, newest file", {{900, 3}, {0, 5}, {300, 5}, {600, 5}}, 0, 1000, DvrSeekResult::kFound, 0, 1},
      {"current file just begun, empty", {{0, 5}, {300, 0}}, 1, 100, DvrSeekResult::kFound, 0, 1},
      // The mend: older than everything starts at the oldest entry, not near live.
      {"older than everything", {{300, 5}, {600, 2}}, 1, 100, DvrSeekResult::kOlder, 0, 0},
      {"older, full ring", {{900, 3}, {180, 5}, {480, 5}, {780, 2}}, 0, 0, DvrSeekResult::kOlder, 1, 0},
      {"nothing recorded", {}, 0, 100, DvrSeekResult::kEmpty, 0, 0},
  };
  for (const Case& c : cases) {
    const kx::DvrTablePtr t = make_table(c.fill, c.cur);
    const kx::DvrSeek s = kx::dvr_seek(*t, c.target);
    EXPECT_EQ(s.result, c.result) << c.what;
    if (c.result == DvrSeekResult::kEmpty) continue;
    EXPECT_EQ(s.file, c.file) << c.what;
    EXPECT_EQ(s.entry, c.entry) << c.what;
    EXPECT_EQ(s.timestamp, c.fill[c.file].first + 60 * c.entry) << c.what;
    EXPECT_EQ(s.offset, 1000 * c.entry + c.file) << c.what;
  }
}

// Every file is looked at once at most: a full ring without an entry at or below the
// target ends the walk after all entries, not in a loop.
TEST(DvrSeek, VisitsEachEntryOnceNewestFirst) {
  const kx::DvrTablePtr tp = make_table({{900, 3}, {180, 5}, {480, 5}, {780, 2}}, 0);
  const kx::DvrTable& t = *tp;
  std::vector<int64_t> seen;
  kx::dvr_seek(t, 0, [&](int, int64_t, int64_t ts, int64_t) { seen.push_back(ts); });
  ASSERT_EQ(seen.size(), 15u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i], seen[i - 1]) << i;
}

TEST(DvrSeek, TargetOfCatchUpAndDelayPlayers) {
  const kx::DvrTablePtr tp = make_table({{0, 5}, {300, 3}}, 1);
  const kx::DvrTable& t = *tp;  // newest entry: 420
  EXPECT_EQ(kx::dvr_target_second(t, false, 123999, 0), 123);
  EXPECT_EQ(kx::dvr_target_second(t, false, -5000, 0), 0);
  EXPECT_EQ(kx::dvr_target_second(t, true, 0, kx::dvr_delay_seconds(2, kx::kDelayMinutes)), 300);
  EXPECT_EQ(kx::dvr_target_second(t, true, 0, kx::dvr_delay_seconds(1, kx::kDelayHours)), 0);
  EXPECT_EQ(kx::dvr_target_second(t, true, 0, kx::dvr_delay_seconds(30, kx::kDelaySeconds)), 390);
  const kx::DvrTable empty(1, 5, 60, kx::kDvrTs);
  EXPECT_EQ(kx::dvr_target_second(empty, true, 0, 60), 0);
  EXPECT_EQ(kx::dvr_delay_seconds(-3, kx::kDelayMinutes), 0);
}

}  // namespace
