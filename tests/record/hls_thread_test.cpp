// The HLS side thread's life cycle inside a real input thread: started once the data
// flows, its folder prepared, segments published, and on every command (refresh, park,
// inactive, stop, server stop) ended and joined by the input before the ring goes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/os/file.h"
#include "core/os/thread.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "ingest/input.h"
#include "record/hls_names.h"
#include "record/hls_stream.h"
#include "record/hls_thread.h"
#include "support/harness.h"

namespace {

using kx::Channel_Info;

// Counts entries into the source branch; the refresh case waits for a second entry to know the
// input reconnected.
std::atomic<int> g_connects{0};
// The highest hls_threads_running value the branch sees while committing; if the refresh case
// still reads 1, the first HLS thread was joined before the next pass started its own.
std::atomic<int> g_max_hls_threads{0};

// A TS source far faster than real time: 40 ms of media each millisecond or so.
int fast_ts_branch(kx::InputContext& ctx) {
  // Each connection starts the registered side threads before marking the channel on.
  g_connects.fetch_add(1);
  kx::start_side_threads(ctx);
  ctx.ch->rt.set_on();
  kxrec::TsStream s;
  for (int i = 0; i < 200000; ++i) {
    // Ends as soon as any command asks the input to stop; only a branch that runs all 200000
    // entries reports a failed source.
    if (ctx.should_end()) return kx::kEndCommand;
    const std::vector<uint8_t> e = s.next();
    ctx.ring->commit(e.data(), static_cast<int>(e.size()));
    // Sampled after every commit, so two HLS threads alive at once even briefly would raise the
    // maximum.
    const int running = kx::hls_threads_running();
    if (running > g_max_hls_threads.load()) g_max_hls_threads.store(running);
    kx::sleep_ms(1);
  }
  return kx::kEndSourceFailed;
}

enum class Cmd { kRefresh, kPark, kInactive, kStop, kServerStop };

class HlsThread : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::Config c = kx::Config::defaults();
    // A zero reconnection interval makes the refresh pass reconnect at once, and a one-second
    // target makes segments list quickly, each at least 1000 ms long.
    kx::parse_configuration("channel_reconnection_interval=0\r\nchannel_input_buffer_no=2000\r\nhls_target_duration=1\r\n", c);
    kx::config_publish(c);
    kx::log_set_mode(kx::Sink::Admin, 1);
    // A server stop left by an earlier test would end the input thread at once.
    kx::g_server_stop.clear();
    kx::set_input_branch(kx::kSrcUdpPort, fast_ts_branch);
    // Makes the HLS thread a side thread that start_side_threads launches; TearDown empties the
    // hooks again.
    kx::hls_register_side_thread();
    g_connects = 0;
    g_max_hls_threads = 0;
    ch = std::make_shared<Channel_Info>();
    ch->def.nChannel_No = 3;
    ch->def.nURL_Count = 1;
    ch->def.nHLS_Mode = 1;
    ch->rt.has_sources = true;
    ch->rt.src[0].type = kx::kSrcUdpPort;
    ch->rt.src[0].port = 5000;
    folder = scope / kx::hls_channel_folder(3);
    // A stale file and a subfolder so the tests can check that preparing the folder deletes files
    // but keeps folders.
    ASSERT_TRUE(kx::make_dir(scope / kx::kHlsArchive) && kx::make_dir(folder) && kx::make_dir(folder + "/keep"));
    ASSERT_TRUE(kxt::spit(folder + "/old.ts", "stale"));
  }
  void TearDown() override {
    // Only reached with a live thread when a test failed before joining it.
    if (thread) {
      ch->rt.nStop.store(1);
      kx::join_thread(thread, 20000);
    }
    kx::g_server_stop.clear();
    kx::set_input_branch(kx::kSrcUdpPort, nullptr);
    kx::g_side_thread_hooks = {};
    kx::log_set_mode(kx::Sink::Admin, 1000);
  }
  void start() {
    // Reset because the command loop starts the thread again on the same channel.
    ch->rt.nThread_Finished.store(0);
    // The thread gets its own heap-allocated shared pointer to the channel.
    thread = kx::create_thread(kx::IPTV_Channel_DataThread, new std::shared_ptr<Channel_Info>(ch));
    ASSERT_NE(thread, nullptr);
  }
  bool segments_at_least(std::size_t n) {
    return kxt::wait_until([&] {
      kx::HlsSegmentListPtr l = ch->rt.hls_segments();
      return l && l->segments.size() >= n;
    }, 20000);
  }
  std::string admin_log() {
    // Logs are closed first so everything written so far is in the file.
    kx::close_logs();
    return kxt::slurp(scope / "log/admin_system.log");
  }

  kxt::WorkDirScope scope;
  std::shared_ptr<Channel_Info> ch;
  kx::ThreadRecord* thread = nullptr;
  std::string folder;
};

TEST_F(HlsThread, PreparesItsFolderAndPublishesSegments) {
  start();
  ASSERT_TRUE(segments_at_least(3));
  EXPECT_FALSE(kx::file_exists(folder + "/old.ts"));  // files of an earlier run go
  EXPECT_TRUE(kx::dir_exists(folder + "/keep"));      // folders stay
  kx::HlsSegmentListPtr l = ch->rt.hls_segments();
  EXPECT_EQ(l->first_sequence, 1u);
  for (const kx::HlsSegment& g : l->segments) {
    EXPECT_EQ(kxrec::check_segment_start(kxt::slurp(folder + "/" + g.name)), "") << g.name;
    EXPECT_GE(g.duration_ms, 1000);
  }
  EXPECT_EQ(ch->rt.Active_No.load(), 0);  // the segmenter is no viewer
  EXPECT_EQ(ch->rt.Watched_No.load(), 0);
  EXPECT_EQ(kx::hls_threads_running(), 1);
}

TEST_F(HlsThread, EveryCommandEndsAndJoinsIt) {
  const Cmd cmds[] = {Cmd::kRefresh, Cmd::kPark, Cmd::kInactive, Cmd::kStop, Cmd::kServerStop};
  for (Cmd cmd : cmds) {
    SCOPED_TRACE(static_cast<int>(cmd));
    g_connects = 0;
    // Each pass restores what the previous command changed: type, cache-on-demand and the stop
    // flag.
    ch->def.nChannel_Type = kx::kTypeLive;
    ch->def.nCache_On_Demand = 0;
    ch->rt.nStop.store(0);
    start();
    ASSERT_TRUE(segments_at_least(2));
    switch (cmd) {
      case Cmd::kRefresh:
        ch->rt.nRefresh.store(1);
        // The next pass starts it again, after the first one was joined.
        ASSERT_TRUE(kxt::wait_until([&] { return g_connects.load() >= 2; }, 20000));
        ASSERT_TRUE(segments_at_least(2));
        // One, not two: the refresh ended and joined the old segmenter before the new pass started
        // another.
        EXPECT_EQ(g_max_hls_threads.load(), 1);
        ch->rt.nStop.store(1);
        break;
      case Cmd::kPark:
        // Cache-on-demand is set before the channel is parked.
        ch->def.nCache_On_Demand = 1;
        ASSERT_TRUE(kx::park_channel(*ch));
        ASSERT_TRUE(kxt::wait_until([&] { return !ch->rt.ring(); }, 20000));
        EXPECT_EQ(kx::hls_threads_running(), 0);  // joined before the ring went
        ch->rt.nStop.store(1);
        break;
      case Cmd::kInactive:
        ch->def.nChannel_Type = kx::kTypeInactive;
        ASSERT_TRUE(kxt::wait_until([&] { return !ch->rt.ring(); }, 20000));
        EXPECT_EQ(kx::hls_threads_running(), 0);
        ch->rt.nStop.store(1);
        break;
      case Cmd::kStop:
        ch->rt.nStop.store(1);
        break;
      case Cmd::kServerStop:
        // Stops the whole server rather than this channel; cleared again below so the next pass
        // can run.
        kx::g_server_stop.set();
        break;
    }
    ASSERT_TRUE(kx::join_thread(thread, 20000));
    EXPECT_EQ(kx::hls_threads_running(), 0);
    EXPECT_EQ(ch->rt.hls_segments(), nullptr);
    kx::g_server_stop.clear();
  }
  const std::string log = admin_log();
  // Five commands plus the extra pass that the refresh starts give six HLS thread exits.
  EXPECT_GE(kxt::count_of(log, "]: Channel [3] HLS Exit\n"), 6) << log;
  EXPECT_GE(kxt::count_of(log, "]: Channel [3] Exit HLS File : ["), 6);
  // Every HLS thread that logged its start also logged its exit.
  EXPECT_EQ(kxt::count_of(log, "Channel [3] HLS Exit"), kxt::count_of(log, "Start to hHLS_Thread_Server"));
}

// The multi-rate mode runs in the same thread: started, its folder prepared, joined.
TEST_F(HlsThread, TranscodingModeIsJoinedToo) {
  ch->def.nHLS_Mode = 2;
  start();
  ASSERT_TRUE(kxt::wait_until([&] { return kx::hls_threads_running() == 1 && !kx::file_exists(folder + "/old.ts"); }, 20000));
  // Mode 2 publishes no single-rate list, so this stays null while its thread runs.
  EXPECT_EQ(ch->rt.hls_segments(), nullptr);  // no single-rate list in this mode
  ch->rt.nStop.store(1);
  ASSERT_TRUE(kx::join_thread(thread, 20000));
  EXPECT_EQ(kx::hls_threads_running(), 0);
}

TEST(HlsTarget, ZeroMeansSixtySeconds) {
  const struct {
    const char* line;
    int want;
  } cases[] = {{"hls_target_duration=0\r\n", 60}, {"hls_target_duration=4\r\n", 4}, {"", 10}};
  for (const auto& c : cases) {
    kx::Config cfg = kx::Config::defaults();
    kx::parse_configuration(c.line, cfg);
    kx::config_publish(cfg);
    EXPECT_EQ(kx::hls_target_seconds(), c.want) << c.line;
  }
}

}  // namespace
