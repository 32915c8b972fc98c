// The real server runs a multi-rate HLS channel (mode 2, two rates) from an endless HTTP
// source: exactly two ffmpeg encoders as its children, their playlists and H.264 + AAC
// segments in the channel's folder, the master playlist over HTTP, an encoder killed from
// outside started again, and no encoder left behind when the server stops or dies.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "support/harness.h"
#include "support/paced_stream_server.h"
#include "support/proc_view.h"

namespace {

using Args = std::vector<std::string>;

// The server's ffmpeg children by pid, with the rate each encodes (from "-b:v <r>k").
std::map<int, int> encoders_of(int server) {
  std::map<int, int> out;
  for (int pid : kxt::children_of(server)) {
    const Args cmd = kxt::cmdline_of(pid);
    if (cmd.empty() || cmd[0].size() < 7 || cmd[0].compare(cmd[0].size() - 7, 7, "/ffmpeg") != 0) continue;
    const auto b = std::find(cmd.begin(), cmd.end(), "-b:v");
    out[pid] = b != cmd.end() && b + 1 != cmd.end() ? std::atoi(b[1].c_str()) : -1;
  }
  return out;
}

class HlsTranscodeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = kxt::slurp(std::string(KX_SOURCE_DIR) + "/demo/media/sample.ts");
    ASSERT_GT(sample_.size(), 100000u);
    source_ = std::make_unique<kxt::PacedStreamServer>(sample_, static_cast<int64_t>(sample_.size()) / 10);
    s_.set("hls_target_duration", "2");
    s_.unset("transcoder_path");  // the default "ffmpeg.exe" finds ffmpeg on PATH
    ASSERT_TRUE(kxt::spit(s_.path("channel_definition.xml"),
                          kxt::kXmlDecl + "<ch src=\"" + source_->url("/live.ts") +
                              "\" adaptive_bitrate_type=\"2\" mobile_kbitrate=\"0\" sd_kbitrate=\"400\" "
                              "hd_kbitrate=\"800\" preset=\"ultrafast\">Multi</ch>\r\n"));
    ASSERT_TRUE(s_.start());
    ASSERT_TRUE(s_.wait_file("log/system.log", "HTTP Server Starting", 30000)) << s_.output();
  }
  // Waits for one encoder per rate; every pid seen is kept for the end.
  std::map<int, int> two_encoders() {
    std::map<int, int> enc;
    EXPECT_TRUE(kxt::wait_until([&] {
      enc = encoders_of(s_.pid());
      for (const auto& e : enc) seen_.insert(e.first);
      return enc.size() == 2;
    }, 30000)) << s_.file("log/admin_system.log");
    return enc;
  }
  void expect_all_gone() {
    for (int pid : seen_) EXPECT_TRUE(kxt::wait_until([&] { return kxt::proc_ended(pid); }, 15000)) << pid;
  }

  std::string sample_;
  std::unique_ptr<kxt::PacedStreamServer> source_;
  kxt::Server s_;
  std::set<int> seen_;
};

TEST_F(HlsTranscodeE2e, TwoRatesWriteSegmentsComeBackAfterAKillAndEndWithTheServer) {
  std::map<int, int> enc = two_encoders();
  ASSERT_EQ(enc.size(), 2u);
  std::set<int> rates;
  for (const auto& e : enc) {
    rates.insert(e.second);
    EXPECT_EQ(kxt::proc_stat(e.first).pgid, e.first);  // a group of its own
    const Args cmd = kxt::cmdline_of(e.first);
    const std::string r = std::to_string(e.second);
    EXPECT_NE(std::find(cmd.begin(), cmd.end(), "hls_archive/CH1/hls_ch_1_" + r + ".m3u8"), cmd.end());
    EXPECT_EQ(cmd.back(), "hls_archive/CH1/ch_1_" + r + "_%1d.ts");
  }
  EXPECT_EQ(rates, (std::set<int>{400, 800}));

  const std::string folder = s_.path("hls_archive/CH1");
  for (int rate : {400, 800}) {
    const std::string list = folder + "/hls_ch_1_" + std::to_string(rate) + ".m3u8";
    const std::string first = "ch_1_" + std::to_string(rate) + "_0.ts";
    ASSERT_TRUE(kxt::wait_until([&] { return kxt::slurp(list).find(first) != std::string::npos; }, 60000))
        << list << "\n" << s_.file("log/admin_system.log");
    const std::string probe = kxt::run_tool(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", folder + "/" + first});
    EXPECT_EQ(probe.rfind("h264\naac\n", 0), 0u) << probe;
  }

  // The master playlist offers the two rates (the mobile one is off); a rate's playlist
  // comes through with the caller's credentials after each segment.
  const std::string base = "http://127.0.0.1:" + std::to_string(s_.http_port);
  const std::string master = kxt::run_tool({"curl", "-s", "--max-time", "10", base + "/ch1.m3u8?u=root:p=kestrix"});
  EXPECT_EQ(master.rfind("#EXTM3U\n", 0), 0u) << master;
  EXPECT_EQ(kxt::count_of(master, "#EXT-X-STREAM-INF:"), 2) << master;
  EXPECT_NE(master.find("BANDWIDTH=400000\n"), std::string::npos) << master;
  EXPECT_NE(master.find("/hls_archive/CH1/hls_ch_1_800.m3u8?u=root:p=kestrix\n"), std::string::npos) << master;
  const std::string rate = kxt::run_tool(
      {"curl", "-s", "--max-time", "10", base + "/hls_archive/CH1/hls_ch_1_400.m3u8?u=root:p=kestrix"});
  EXPECT_NE(rate.find("ch_1_400_0.ts?u=root:p=kestrix\n"), std::string::npos) << rate;

  // Killed from outside, the SD encoder is started again within the back-off.
  int sd = 0;
  for (const auto& e : enc)
    if (e.second == 400) sd = e.first;
  ASSERT_EQ(::kill(sd, SIGKILL), 0);
  EXPECT_TRUE(kxt::wait_until([&] {
    enc = encoders_of(s_.pid());
    for (const auto& e : enc) seen_.insert(e.first);
    return enc.size() == 2 && enc.count(sd) == 0;
  }, 20000)) << s_.file("log/admin_system.log");
  EXPECT_TRUE(kxt::children_of(s_.pid(), true).empty()) << "zombies";

  EXPECT_EQ(s_.stop(), 0);
  expect_all_gone();
}

TEST_F(HlsTranscodeE2e, EncodersDieWithAKilledServer) {
  ASSERT_EQ(two_encoders().size(), 2u);
  s_.signal(SIGKILL);
  EXPECT_NE(s_.wait_exit(), -1);
  expect_all_gone();
}

}  // namespace
