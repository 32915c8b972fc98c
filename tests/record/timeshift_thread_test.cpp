// The time-shift recorder inside a real input thread, fed far faster than real time by a
// synthetic TS source: the file and line forms, rotation over four files, a source
// that loops, a restart that goes on in the same files, an expired recording, a full disk.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/os/file.h"
#include "core/os/thread.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "ingest/input.h"
#include "record/hls_stream.h"
#include "record/timeshift_files.h"
#include "record/timeshift_index.h"
#include "record/timeshift_thread.h"
#include "support/harness.h"

namespace {

using kx::Channel_Info;

std::atomic<int> g_loop_entries{0};  // the source starts its clock again after this many
std::atomic<int64_t> g_commits{0};

// 40 ms of media each millisecond or so.
int fast_ts_branch(kx::InputContext& ctx) {
  kx::start_side_threads(ctx);
  ctx.ch->rt.set_on();
  kxrec::TsStream s;
  for (int i = 0; i < 2000000; ++i) {
    if (ctx.should_end()) return kx::kEndCommand;
    const int loop = g_loop_entries.load();
    if (loop > 0 && i > 0 && i % loop == 0) s.shift -= loop * s.step_ms;  // the file plays again
    const std::vector<uint8_t> e = s.next();
    ctx.ring->commit(e.data(), static_cast<int>(e.size()));
    g_commits.fetch_add(1);
    kx::sleep_ms(1);
  }
  return kx::kEndSourceFailed;
}

std::atomic<int> g_failed_writes{0};
int64_t full_disk(kx::File&, const void*, std::size_t) {
  g_failed_writes.fetch_add(1);
  errno = ENOSPC;
  return -1;
}
int64_t short_writes(kx::File& f, const void* d, std::size_t n) { return f.write_some(d, n > 100 ? 100 : n); }

class TimeshiftThread : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::Config c = kx::Config::defaults();
    kx::parse_configuration("channel_reconnection_interval=0\r\nchannel_input_buffer_no=2000\r\n", c);
    kx::config_publish(c);
    kx::log_set_mode(kx::Sink::Admin, 1);
    kx::g_server_stop.clear();
    kx::set_input_branch(kx::kSrcUdpPort, fast_ts_branch);
    kx::timeshift_register_side_thread();
    kx::timeshift_forget_entry_walls();
    g_loop_entries = 0;
    ch = std::make_shared<Channel_Info>();
    ch->def.nChannel_No = 4;
    ch->def.nURL_Count = 1;
    ch->def.nChannel_Type = kx::kTypeDelay;
    ch->def.delay_amount = 30;  // 60 entries a file, one a second
    ch->def.delay_unit = kx::kDelaySeconds;
    ch->rt.has_sources = true;
    ch->rt.src[0].type = kx::kSrcUdpPort;
    ch->rt.src[0].port = 5000;
  }
  void TearDown() override {
    stop();
    kx::set_timeshift_write_for_tests(nullptr);
    kx::g_server_stop.clear();
    kx::set_input_branch(kx::kSrcUdpPort, nullptr);
    kx::g_side_thread_hooks = {};
    kx::log_set_mode(kx::Sink::Admin, 1000);
  }
  void start() {
    ch->rt.nStop.store(0);
    ch->rt.nThread_Finished.store(0);
    thread = kx::create_thread(kx::IPTV_Channel_DataThread, new std::shared_ptr<Channel_Info>(ch));
    ASSERT_NE(thread, nullptr);
  }
  void stop() {
    if (!thread) return;
    ch->rt.nStop.store(1);
    ASSERT_TRUE(kx::join_thread(thread, 30000));
    thread = nullptr;
    EXPECT_EQ(kx::timeshift_threads_running(), 0);
  }
  // Waits until the recorder's table has taken n entries in all (rotations included).
  bool entries_at_least(int64_t n) {
    return kxt::wait_until([&] {
      kx::DvrTablePtr t = ch->rt.dvr();
      return t && total_seen(*t) >= n;
    }, 60000);
  }
  static int64_t total_seen(const kx::DvrTable& t) {
    int64_t n = 0;
    for (const kx::DvrFile& f : t.files) n += f.size();
    return n;
  }
  std::string idx(int i) { return kxt::slurp(scope / kx::dvr_index_name(4, i)); }
  std::string media(int i) { return scope / kx::dvr_media_name(4, i, kx::kDvrTs); }
  std::string admin_log() {
    kx::close_logs();
    return kxt::slurp(scope / "log/admin_system.log");
  }
  // Every line of every index file is one of the two forms; offsets lie within the media
  // and on packet bounds. Returns the entries of file i.
  std::vector<kx::DvrIndexEntry> checked_index(int i) {
    const std::string text = idx(i);
    static const std::regex start("<Starttime>[0-9]+</Starttime>");
    static const std::regex entry("<Timestamp offset=\"[0-9]+\">[0-9]+</Timestamp>");
    std::size_t at = 0;
    int line = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      EXPECT_NE(end, std::string::npos) << "file " << i << " line " << line;
      if (end == std::string::npos) break;
      const std::string l = text.substr(at, end - at);
      EXPECT_TRUE(std::regex_match(l, line == 0 ? start : entry)) << "file " << i << ": " << l;
      at = end + 2;
      ++line;
    }
    const kx::DvrIndexFile f = kx::dvr_parse_index(text, 1000);
    const int64_t size = kx::file_size(media(i));
    for (const kx::DvrIndexEntry& e : f.entries) {
      EXPECT_LE(e.offset, size) << "file " << i;
      EXPECT_EQ(e.offset % 188, 0) << "file " << i;
    }
    return f.entries;
  }

  kxt::WorkDirScope scope;
  std::shared_ptr<Channel_Info> ch;
  kx::ThreadRecord* thread = nullptr;
};

TEST_F(TimeshiftThread, RecordsIntoFourRotatingFilesInTheirForms) {
  start();
  ASSERT_TRUE(entries_at_least(200));  // past the end of the fourth file: the first again
  kx::DvrTablePtr t = ch->rt.dvr();
  EXPECT_EQ(t->max_index, 60);
  EXPECT_EQ(t->period_s, 1);
  EXPECT_EQ(t->recording.load(), 1);
  stop();
  EXPECT_EQ(t->recording.load(), 0);
  EXPECT_EQ(ch->rt.dvr(), t);  // stays published
  // In recording order, from the file after the current one: seconds only go up.
  int64_t last = -1;
  for (int k = 1; k <= kx::kDvrFiles; ++k) {
    const int i = (t->cur_index.load() + k) % kx::kDvrFiles;
    const std::vector<kx::DvrIndexEntry> es = checked_index(i);
    ASSERT_FALSE(es.empty()) << i;
    EXPECT_EQ(es.front().offset, 0);
    EXPECT_LE(es.size(), 60u);
    for (const kx::DvrIndexEntry& e : es) {
      EXPECT_GT(e.timestamp, last) << "file " << i;
      last = e.timestamp;
    }
    const std::string m = kxt::slurp(media(i));
    ASSERT_GE(m.size(), 188u);
    EXPECT_EQ(static_cast<uint8_t>(m[0]), 0x47);
    if (i != t->cur_index.load()) {
      EXPECT_EQ(es.size(), 60u) << i;
    }
  }
  const std::string log = admin_log();
  EXPECT_NE(log.find("CH [4] nMax Time Shift Index No =[60] nRecorded_Peroid = [1] sec.\n"), std::string::npos);
  EXPECT_GE(kxt::count_of(log, "Channel [4] Close TV On Demand File : [tv_program_archive/CH4/ch_4_time_shift_"), 4);
  EXPECT_EQ(kxt::count_of(log, "Channel [4] TV On Demand Exit"), 1);
}

TEST_F(TimeshiftThread, ALoopingSourceKeepsTheIndexMonotonic) {
  g_loop_entries = 500;  // 20 s of media, then the source's clock starts again
  start();
  ASSERT_TRUE(entries_at_least(100));
  stop();
  kx::DvrTablePtr t = ch->rt.dvr();
  int64_t last = -1;
  for (int k = 1; k <= kx::kDvrFiles; ++k) {
    const int i = (t->cur_index.load() + k) % kx::kDvrFiles;
    if (!kx::file_exists(scope / kx::dvr_index_name(4, i))) continue;
    for (const kx::DvrIndexEntry& e : checked_index(i)) {
      EXPECT_GT(e.timestamp, last);
      last = e.timestamp;
    }
  }
  EXPECT_GE(last, 99);  // the loops added media time, never took it back
}

TEST_F(TimeshiftThread, ARestartGoesOnInTheSameFiles) {
  start();
  ASSERT_TRUE(entries_at_least(20));
  stop();
  kx::DvrTablePtr first = ch->rt.dvr();
  const int cur = first->cur_index.load();
  const std::vector<kx::DvrIndexEntry> before = checked_index(cur);
  const int64_t media_before = kx::file_size(media(cur));
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return ch->rt.dvr() != first && ch->rt.dvr()->recording.load() == 1; }, 30000));
  kx::DvrTablePtr second = ch->rt.dvr();
  ASSERT_TRUE(kxt::wait_until([&] { return total_seen(*second) >= total_seen(*first) + 10; }, 60000));
  stop();
  // The old entries were taken back into the table; the file goes on after them.
  EXPECT_EQ(second->start_time.load(), first->start_time.load());
  const std::vector<kx::DvrIndexEntry> after = checked_index(cur);
  ASSERT_GT(after.size(), before.size());
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(after[k], before[k]);
  EXPECT_GE(after[before.size()].offset, media_before);
  EXPECT_GE(after[before.size()].timestamp, before.back().timestamp);
  EXPECT_EQ(kxt::count_of(idx(cur), "<Starttime>"), 1);
  const std::string log = admin_log();
  EXPECT_EQ(kxt::count_of(log, "System Message: Channel [4] Final Recorded File Index=["), 1) << log;
}

// An earlier run's file whose last entry is 5 s old (nothing in this run): the restart
// fills the lost seconds with entries at the media's end.
TEST_F(TimeshiftThread, LostSecondsAreFilledAtTheMediaEnd) {
  const int64_t now = kx::wall_seconds();
  ASSERT_TRUE(kx::make_dir(scope / kx::kDvrFolder) && kx::make_dir(scope / kx::dvr_channel_folder(4)));
  std::string text = kx::dvr_index_start_line(now - 15);
  for (int s = 0; s <= 10; ++s) text += kx::dvr_index_entry_line(100 + s, 188LL * 7 * s);
  text += "<Timestamp offset=\"999999\">111</Timestamp>\r\n";  // its media never reached the disk
  ASSERT_TRUE(kxt::spit(scope / kx::dvr_index_name(4, 2), text));
  ASSERT_TRUE(kxt::spit(media(2), std::string(188 * 7 * 11, '\x47')));
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return ch->rt.dvr() && ch->rt.dvr()->recording.load() == 1; }, 30000));
  kx::DvrTablePtr t = ch->rt.dvr();
  EXPECT_EQ(t->start_time.load(), now - 15 - 100);
  stop();
  const std::vector<kx::DvrIndexEntry> es = kx::dvr_parse_index(idx(2), 60).entries;
  ASSERT_GE(es.size(), 14u);
  // 110 was the last; the seconds 111.. up to now were lost, one filler each.
  for (std::size_t k = 11; k < 14; ++k) {
    EXPECT_EQ(es[k].timestamp, 100 + static_cast<int64_t>(k)) << k;
    EXPECT_EQ(es[k].offset, 188 * 7 * 11) << k;
  }
  const std::string log = admin_log();
  EXPECT_NE(log.find("[1] index entries point past their media file's end"), std::string::npos);
}

TEST_F(TimeshiftThread, ARecordingOlderThanTheWindowIsDeleted) {
  const int64_t now = kx::wall_seconds();
  ASSERT_TRUE(kx::make_dir(scope / kx::kDvrFolder) && kx::make_dir(scope / kx::dvr_channel_folder(4)));
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(kxt::spit(scope / kx::dvr_index_name(4, i),
                          kx::dvr_index_start_line(now - 500 + i * 60) + kx::dvr_index_entry_line(i * 60, 0)));
    ASSERT_TRUE(kxt::spit(media(i), std::string(188, '\x47')));
  }
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return ch->rt.dvr() && ch->rt.dvr()->recording.load() == 1; }, 30000));
  stop();
  EXPECT_FALSE(kx::file_exists(scope / kx::dvr_index_name(4, 3)));
  EXPECT_FALSE(kx::file_exists(media(3)));
  const std::vector<kx::DvrIndexEntry> es = checked_index(0);
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(es.front(), (kx::DvrIndexEntry{0, 0}));  // a fresh recording starts at 0
  EXPECT_NE(admin_log().find("System Message: Channel [4] Recorded Files is expired\n"), std::string::npos);
}

TEST_F(TimeshiftThread, AFullDiskIsLoggedOncePerFileAndTheChannelRunsOn) {
  kx::set_timeshift_write_for_tests(full_disk);
  start();
  ASSERT_TRUE(entries_at_least(130));  // into the third file
  const int64_t commits = g_commits.load();
  ASSERT_TRUE(kxt::wait_until([&] { return g_commits.load() > commits + 100; }, 30000));
  EXPECT_EQ(kx::timeshift_threads_running(), 1);
  stop();
  EXPECT_GT(g_failed_writes.load(), 100);
  const std::string log = admin_log();
  const int warnings = kxt::count_of(log, "System Warning: TV_On_Demand_Thread: CH [4] Record Filename: [");
  EXPECT_GE(warnings, 2);
  EXPECT_LE(warnings, 2 * 4);  // media and index, once per file
  EXPECT_NE(log.find("errno [28]"), std::string::npos);
  // Nothing reached the disk, so no entry points past it.
  kx::DvrTablePtr t = ch->rt.dvr();
  for (const kx::DvrFile& f : t->files)
    for (int64_t k = 0; k < f.size(); ++k) EXPECT_EQ(f.off(k), 0);
}

TEST_F(TimeshiftThread, ShortWritesGoOnWhereTheyStopped) {
  kx::set_timeshift_write_for_tests(short_writes);
  start();
  ASSERT_TRUE(entries_at_least(10));
  stop();
  const int cur = ch->rt.dvr()->cur_index.load();
  checked_index(cur);
  const std::string m = kxt::slurp(media(cur));
  ASSERT_GT(m.size(), 188u * 7);
  EXPECT_EQ(m.size() % 188, 0u);
  for (std::size_t at = 0; at < m.size(); at += 188) ASSERT_EQ(static_cast<uint8_t>(m[at]), 0x47) << at;
}

}  // namespace

namespace {

// The channel goes off and comes back while the input keeps its ring: the recorder
// closes its files, starts again and goes on in the same file.
TEST_F(TimeshiftThread, AChannelThatGoesOffAndComesBackGoesOnInTheSameFile) {
  start();
  ASSERT_TRUE(entries_at_least(10));
  kx::DvrTablePtr first = ch->rt.dvr();
  ch->rt.nChannel_Status.store(kx::kStatusOff);
  ASSERT_TRUE(kxt::wait_until([&] { return first->recording.load() == 0; }, 30000));
  EXPECT_EQ(first->files[static_cast<std::size_t>(first->cur_index.load())].open.load(), 0);
  ch->rt.set_on();
  ASSERT_TRUE(kxt::wait_until([&] {
    kx::DvrTablePtr t = ch->rt.dvr();
    return t != first && t->recording.load() == 1 && total_seen(*t) >= total_seen(*first) + 5;
  }, 30000));
  stop();
  const std::string log = admin_log();
  EXPECT_EQ(kxt::count_of(log, "Channel [4] TV On Demand (Channel OFF)\n"), 1);
  EXPECT_EQ(kxt::count_of(log, "System Message: Channel [4] Final Recorded File Index=["), 1);
  EXPECT_EQ(kxt::count_of(log, "Channel [4] TV On Demand Exit"), 1);
  EXPECT_EQ(kxt::count_of(idx(ch->rt.dvr()->cur_index.load()), "<Starttime>"), 1);
}

}  // namespace
