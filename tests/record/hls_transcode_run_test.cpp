// The multi-rate mode run against stand-in encoders (shell scripts that say how they were
// started) and against the real ffmpeg reading an endless HTTP source.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/os/file.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "record/hls_names.h"
#include "record/hls_transcoder.h"
#include "support/harness.h"
#include "support/paced_stream_server.h"
#include "support/proc_view.h"

namespace kx {
namespace {

using Args = std::vector<std::string>;
constexpr const char* kSource = "http://127.0.0.1:9/live.ts";

// Writes its arguments to started.<pid>, leaves a helper in its group and stays.
constexpr const char* kStayScript =
    "#!/bin/sh\n"
    "sleep 60 &\n"
    "echo $! > helper.$$\n"
    "printf '%s\\n' \"$0\" \"$@\" > started.$$.tmp && mv started.$$.tmp started.$$\n"
    "exec sleep 60\n";
// Notes the time of each start and ends at once.
constexpr const char* kQuitScript =
    "#!/bin/sh\n"
    "date +%s%N >> starts\n"
    "exit 3\n";

// A last line without a newline is still returned, and an empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each test works in its own folder as channel 7 in mode 2 with h264 and aac. SetUp saves the
// global config and TearDown publishes it back, so the config changes made by use() do not leak
// into other tests.
class HlsTranscodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config();
    // A 500 ms restart gap lets a killed encoder come back well within the 30 s waits. TearDown
    // sets the gap back to 10000.
    hls_set_restart_gap_ms(500);
    // The encoders write their playlists and segments below the channel folder, so both folders
    // must exist before anything starts.
    make_dir(ws_ / kHlsArchive);
    make_dir(ws_ / hls_channel_folder(7));
    ch_.def.nChannel_No = 7;
    ch_.def.nHLS_Mode = 2;
    ch_.def.video_format = "h264";
    ch_.def.audio_format = "aac";
    ch_.def.preset = "ultrafast";
    ch_.def.src[0] = kSource;
    ch_.def.nURL_Count = 1;
  }
  void TearDown() override {
    // Stopping the runner first matters even after a failed assertion, because destroying a
    // joinable std::thread calls std::terminate.
    finish();
    config_publish(*saved_);
    hls_set_restart_gap_ms(10000);
  }

  // Publishes a changed copy of the current config. The tests pass the same target to
  // hls_encoder_args when they build the vectors they expect.
  void use(const std::string& program, int target = 10) {
    Config c = *config();
    c.v[static_cast<int>(Key::transcoder_path)].text = program;
    c.v[static_cast<int>(Key::hls_target_duration)].i = target;
    config_publish(c);
  }
  std::string script(const char* name, const char* text) {
    const std::string p = ws_ / name;
    kxt::spit(p, text);
    set_file_mode(p, 0755);
    return p;
  }
  // Runs the mode on a thread until finish(); with end_after > 0 it ends by itself after
  // that many looks at should_end.
  void start(int end_after = 0) {
    // done_ is set only after hls_transcode returns, so a test can wait for the mode to finish
    // with a time limit instead of blocking in join.
    runner_ = std::thread([this, end_after] {
      hls_transcode(ch_, [this, end_after] {
        const int n = ++looks_;
        return end_.load() || (end_after > 0 && n >= end_after);
      });
      done_.store(true);
    });
  }
  void finish() {
    end_.store(true);
    if (runner_.joinable()) {
      // If the mode never ends, this records a failure, but the join below still blocks.
      EXPECT_TRUE(kxt::wait_until([this] { return done_.load(); }, 30000));
      runner_.join();
    }
  }
  std::string admin_log() { return kxt::slurp(ws_ / "log/admin_system.log"); }
  // Our live children that have written started.<pid>, by pid.
  std::map<int, Args> started() {
    // A child counts only when it has written started.<pid> and now runs "sleep", which means the
    // script has already exec'd. Children still in sh, or with no file (such as a helper), are
    // skipped. The script's tmp-then-mv means a visible file is always complete.
    std::map<int, Args> out;
    for (int pid : kxt::children_of(getpid())) {
      const std::string t = kxt::slurp(ws_ / ("started." + std::to_string(pid)));
      const Args cmd = kxt::cmdline_of(pid);
      if (!t.empty() && !cmd.empty() && cmd[0] == "sleep") out[pid] = lines_of(t);
    }
    return out;
  }
  // atoi gives 0 when the helper file is missing or empty, which the caller rules out with
  // ASSERT_GT.
  int helper_of(int pid) { return std::atoi(kxt::slurp(ws_ / ("helper." + std::to_string(pid))).c_str()); }
  void expect_nothing_left() {
    EXPECT_TRUE(kxt::children_of(getpid()).empty());
    // The second argument also lists zombies, so this checks that every ended child was reaped.
    EXPECT_TRUE(kxt::children_of(getpid(), true).empty()) << "zombies";
  }

  kxt::WorkDirScope ws_;
  ConfigPtr saved_;
  Channel_Info ch_;
  std::thread runner_;
  std::atomic<bool> end_{false}, done_{false};
  std::atomic<int> looks_{0};
};

TEST_F(HlsTranscodeRun, OneEncoderPerRateInItsOwnGroupRestartedAndStopped) {
  const std::string prog = script("stand_in.sh", kStayScript);
  use(prog);
  ch_.def.sd_kbitrate = 400;
  ch_.def.hd_kbitrate = 800;
  start();
  std::map<int, Args> enc;
  ASSERT_TRUE(kxt::wait_until([&] { return (enc = started()).size() == 2; }, 30000));
  std::map<int, int> by_rate;  // rate -> pid
  for (const auto& [pid, args] : enc) {
    // Any vector that does not match the 400 one is taken as 800, and the next check then fails if
    // it matches neither.
    const int rate = args == hls_encoder_args(prog, ch_.def, kSource, 400, 10) ? 400 : 800;
    EXPECT_EQ(args, hls_encoder_args(prog, ch_.def, kSource, rate, 10));
    by_rate[rate] = pid;
    EXPECT_EQ(kxt::proc_stat(pid).pgid, pid);
    EXPECT_EQ(kxt::fd_targets(pid), (Args{"0=/dev/null", "1=/dev/null", "2=/dev/null"}));
  }
  ASSERT_EQ(by_rate.size(), 2u);
  const std::string log = admin_log();
  // The trailing "\n" keeps the pid from matching as the prefix of a longer number.
  EXPECT_NE(log.find("CH[7], SD ProcessID=[" + std::to_string(by_rate[400]) + "]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CH[7], HD ProcessID=[" + std::to_string(by_rate[800]) + "]\n"), std::string::npos) << log;
  // No mobile rate is set, so no mobile encoder may be logged.
  EXPECT_EQ(log.find("Mobile ProcessID"), std::string::npos);

  // An encoder killed from outside comes back, its group gone with it.
  const int old_sd = by_rate[400], old_helper = helper_of(old_sd);
  ASSERT_GT(old_helper, 0);
  ASSERT_EQ(::kill(old_sd, SIGKILL), 0);
  // The restart is seen when there are two encoders again and the killed pid is not among them.
  ASSERT_TRUE(kxt::wait_until([&] {
    enc = started();
    return enc.size() == 2 && enc.count(old_sd) == 0;
  }, 30000));
  EXPECT_TRUE(kxt::wait_until([&] { return kxt::proc_ended(old_helper); }));
  EXPECT_NE(admin_log().find("SD encoder ProcessID=[" + std::to_string(old_sd) + "] ended"), std::string::npos);

  std::vector<int> helpers;
  // Helpers are gathered while the current encoder pids are known, so that after finish() their
  // whole groups can be checked as ended.
  for (const auto& e : enc) helpers.push_back(helper_of(e.first));
  finish();
  expect_nothing_left();
  for (int h : helpers) EXPECT_TRUE(kxt::wait_until([&] { return kxt::proc_ended(h); })) << h;
}

TEST_F(HlsTranscodeRun, AnEncoderThatEndsIsStartedAgainAtMostOncePerGap) {
  // Each start of quit.sh appends a nanosecond time and exits with 3, so every start after the
  // first waits only for the pacer.
  hls_set_restart_gap_ms(1000);
  use(script("quit.sh", kQuitScript));
  ch_.def.mobile_kbitrate = 300;
  start();
  std::vector<std::string> starts;
  // Four starts give three gaps to measure.
  ASSERT_TRUE(kxt::wait_until([&] { return (starts = lines_of(kxt::slurp(ws_ / "starts"))).size() >= 4; }, 30000));
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const long long gap_ms = (std::stoll(starts[i]) - std::stoll(starts[i - 1])) / 1000000;
    // The bound sits 150 ms under the 1000 ms gap, which leaves room for each shell's own start-up
    // before its date runs.
    EXPECT_GE(gap_ms, 850) << i;  // a start may run a little late, never early
  }
  finish();
  expect_nothing_left();
  EXPECT_NE(admin_log().find("Mobile encoder ProcessID=["), std::string::npos);
  EXPECT_NE(admin_log().find("ended, exit code [3]"), std::string::npos);
}

TEST_F(HlsTranscodeRun, NothingStartsWithoutAFormatARateAProgramOrASource) {
  const std::string prog = script("stand_in.sh", kStayScript);
  struct Case {
    const char* what;
    const char* video;
    int rate;
    std::string program;
    int sources;
    const char* log;
  };
  // The rate case logs nothing to check, so its log is nullptr.
  const Case cases[] = {
      {"format", "mpeg2", 400, prog, 1, "video format [mpeg2] has no encoder"},
      {"rate", "h264", 0, prog, 1, nullptr},
      {"program", "h264", 400, ws_ / "no-such-encoder", 1, "did not start: no such executable file"},
      {"source", "h264", 400, prog, 0, "no source for the encoders"},
  };
  for (const Case& c : cases) {
    use(c.program);
    ch_.def.video_format = c.video;
    ch_.def.sd_kbitrate = c.rate;
    ch_.def.nURL_Count = c.sources;
    ch_.def.src[0] = c.sources > 0 ? kSource : "";
    // looks_ and done_ are reset because the same fixture runs every case in turn.
    looks_ = 0;
    done_ = false;
    start(8);  // about 1.5 s of the loop
    ASSERT_TRUE(kxt::wait_until([this] { return done_.load(); }, 30000)) << c.what;
    // The runner has to be joined before the next start() assigns runner_, because assigning to a
    // joinable thread terminates.
    runner_.join();
    for (const std::string& n : kxt::names_in(ws_.path())) EXPECT_NE(n.rfind("started", 0), 0u) << c.what;
    expect_nothing_left();
    if (c.log != nullptr) {
      // Each case's message must appear exactly once, even though the log builds up across all
      // cases.
      EXPECT_EQ(kxt::count_of(admin_log(), c.log), 1) << c.what;
    }
  }
}

TEST_F(HlsTranscodeRun, RealEncodersWriteTheirPlaylistsAndSegments) {
  const std::string sample = kxt::slurp(std::string(KX_SOURCE_DIR) + "/demo/media/sample.ts");
  ASSERT_GT(sample.size(), 100000u);
  kxt::PacedStreamServer source(sample, static_cast<int64_t>(sample.size()) / 10);  // 10 s of media
  ch_.def.src[0] = source.url("/live.ts");
  ch_.def.sd_kbitrate = 400;
  ch_.def.hd_kbitrate = 800;
  // The target of 2 is passed again to hls_encoder_args below, so the expected vectors agree with
  // the config.
  use("ffmpeg.exe", 2);  // the default name finds ffmpeg on PATH
  start();
  std::vector<int> kids;
  ASSERT_TRUE(kxt::wait_until([&] { return (kids = kxt::children_of(getpid())).size() == 2; }, 30000));
  for (int pid : kids) {
    const Args cmd = kxt::cmdline_of(pid);
    ASSERT_FALSE(cmd.empty());
    // Only the last path part is compared, since the configured name is resolved to an ffmpeg
    // found on PATH.
    EXPECT_EQ(cmd[0].substr(cmd[0].rfind('/') + 1), "ffmpeg") << cmd[0];
    const int rate = cmd == hls_encoder_args(cmd[0], ch_.def, ch_.def.src[0], 400, 2) ? 400 : 800;
    EXPECT_EQ(cmd, hls_encoder_args(cmd[0], ch_.def, ch_.def.src[0], rate, 2));
  }
  const std::string folder = ws_ / hls_channel_folder(7);
  for (int rate : {400, 800}) {
    const std::string list = folder + "/" + hls_rate_playlist_name(7, rate);
    // Segment numbering starts at 0, and a playlist that names this file shows that the encoder
    // has produced output.
    const std::string first = "ch_7_" + std::to_string(rate) + "_0.ts";
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::slurp(list).find(first) != std::string::npos; }, 60000))
        << list;
    // The streams, then the same again as the programme lists them.
    const std::string probe = kxt::run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                             "stream=codec_name", "-of", "csv=p=0", folder + "/" + first});
    // The prefix test requires the first two streams to be h264 and then aac.
    EXPECT_EQ(probe.rfind("h264\naac\n", 0), 0u) << probe;
  }
  finish();
  expect_nothing_left();
}

}  // namespace
}  // namespace kx
