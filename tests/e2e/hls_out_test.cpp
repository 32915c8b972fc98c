// HLS answers of the real server, read with curl: each playlist kind byte for byte (the
// multi-rate master and a per-rate playlist, the one-entry playlist of a channel without HLS,
// a playlist channel's folder), the live playlist's form, segment files with their ranges,
// the refusals, and that no playlist or segment player keeps a slot once answered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <iterator>
#include <string>
#include <vector>

#include "core/os/process.h"
#include "net/server_address.h"
#include "support/harness.h"

namespace {

using kxt::count_of;
using kxt::last_number_after;

std::string playlist_head(std::size_t length) {
  return "HTTP/1.1 206 Partial Content\r\nDate: Fri,16 APr 2011\r\nServer: Kestrix/12.0\r\nContent-Length: " +
         std::to_string(length) +
         "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/x-mpegURL\r\n\r\n";
}

class HlsOut : public ::testing::Test {
 protected:
  // Channels: 1 single-rate HLS, 2 multi-rate HLS (800, 1500 and the default 4000), 3 no
  // HLS, all UDP inputs fed with the demo clip; 4 a playlist channel of the folder "plist".
  void SetUp() override {
    for (int& p : ports_) {
      p = kxt::free_port();
      ASSERT_GT(p, 0);
    }
    const std::string attrs[3] = {"type=\"hls\"", "type=\"hls\" adaptive_bitrate_type=\"2\" mobile_kbitrate=\"800\" sd_kbitrate=\"1500\"", ""};
    std::string xml = kxt::kXmlDecl;
    for (int i = 0; i < 3; ++i)
      xml += "<ch src=\"udp://@:" + std::to_string(ports_[i]) + "\" tolerance=\"0\" " + attrs[i] + ">Live " +
             std::to_string(i + 1) + "</ch>\r\n";
    xml += "<ch src=\"playlist://plist\">Listed</ch>\r\n";
    ASSERT_TRUE(kxt::spit(s_.path("channel_definition.xml"), xml));
    // A user whose password cannot stand in a URL as it is.
    std::string users = kxt::slurp(s_.path("users/user_profile.xml"));
    const std::size_t second = users.find("<userid>demo</userid>");
    ASSERT_NE(second, std::string::npos);
    std::string odd = users.substr(users.find("<userid>root</userid>"), second - users.find("<userid>root</userid>"));
    odd.replace(odd.find("root"), 4, "viewer");
    odd.replace(odd.find("kestrix"), 7, "a b?c#d");
    ASSERT_TRUE(kxt::spit(s_.path("users/user_profile.xml"), users + odd));
    ASSERT_EQ(::mkdir(s_.path("plist").c_str(), 0755), 0);
    for (const char* f : {"b.ts", "a.mp4", "c d.ts"}) ASSERT_TRUE(kxt::spit(s_.path(std::string("plist/") + f), "x"));
    s_.set("user_authorization", "1");
    s_.set("hls_target_duration", "4");  // the clip has a keyframe every 2 s: segments come quickly
    ASSERT_TRUE(s_.start());
    ASSERT_TRUE(s_.wait_file("log/system.log", "HTTP Server Starting", 30000)) << s_.output();
    feeds_.resize(3);
    for (int i = 0; i < 3; ++i) {
      const std::string target = "udp://127.0.0.1:" + std::to_string(ports_[i]) + "?pkt_size=1316";
      ASSERT_TRUE(kxt::spawn_logged(feeds_[static_cast<std::size_t>(i)],
                                    {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-re", "-stream_loop", "-1",
                                     "-i", s_.path("media/sample.ts"), "-map", "0", "-c", "copy", "-f", "mpegts", target},
                                    s_.path("feed" + std::to_string(i + 1) + ".err")));
    }
    for (int i = 0; i < 3; ++i) {
      const std::string line = "CH [" + std::to_string(i + 1) + "]: Get UDP Packet from Port No [" +
                               std::to_string(ports_[i]) + "]\n";
      ASSERT_TRUE(s_.wait_file("log/admin_system.log", line, 30000)) << s_.file("log/admin_system.log");
    }
    // CH9 belongs to no channel: nothing clears it while the test uses it.
    for (const char* d : {"hls_archive", "hls_archive/CH9"})
      ASSERT_TRUE(::mkdir(s_.path(d).c_str(), 0755) == 0 || errno == EEXIST) << d;
  }
  void TearDown() override {
    for (auto& f : feeds_) f.stop(2000);
    EXPECT_EQ(s_.stop(), 0) << s_.output();  // a clean shutdown, no sanitizer report
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(s_.http_port) + path;
  }
  std::string self() const { return "127.0.0.1:" + std::to_string(s_.http_port); }
  // What curl received, head and body as sent (a stream: what came in the first seconds).
  std::string fetch(const std::string& path, const std::vector<std::string>& extra = {}, int seconds = 10) {
    kxt::TempDir tmp;
    std::string cmd = "curl -si --max-time " + std::to_string(seconds) + " -o '" + tmp / "got" + "'";
    for (const std::string& e : extra) cmd += " '" + e + "'";
    cmd += " '" + url(path) + "'; exit 0";
    kxt::run_tool({"/bin/sh", "-c", cmd}, (seconds + 20) * 1000);
    return kxt::slurp(tmp / "got");
  }
  // No answered player holds a slot or stays on the online list.
  bool idle() {
    return kxt::wait_until([&] { return last_number_after(s_.file("log/system.log"), "The Total Connection is [") <= 0; },
                           20000);
  }

  kxt::Server s_;
  int ports_[3] = {};
  std::vector<kx::Process> feeds_;
};

TEST_F(HlsOut, PlaylistsOfEveryKindAreExact) {
  const std::string rate_file =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:10.0,\nhls_ch_2_777_007.ts\n#EXTINF:10.0,\nhls_ch_2_777_008.ts\n";
  const std::string q = "?u=root&p=kestrix&server_ip_port=" + self();
  // The channel's HLS thread empties its folder as it starts: the file is put back until it
  // has been answered once.
  ASSERT_TRUE(kxt::wait_until([&] {
    kxt::spit(s_.path("hls_archive/CH2/hls_ch_2_777.m3u8"), rate_file);
    return fetch("/hls_archive/CH2/hls_ch_2_777.m3u8" + q).rfind("HTTP/1.1 206", 0) == 0;
  }));
  const std::string master =
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=2,BANDWIDTH=800000\nhttp://" + self() + "/hls_archive/CH2/hls_ch_2_800.m3u8?u=root:p=kestrix\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=2,BANDWIDTH=1500000\nhttp://" + self() + "/hls_archive/CH2/hls_ch_2_1500.m3u8?u=root:p=kestrix\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=2,BANDWIDTH=4000000\nhttp://" + self() + "/hls_archive/CH2/hls_ch_2_4000.m3u8?u=root:p=kestrix\n";
  const std::string rate =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:10.0,\nhls_ch_2_777_007.ts?u=root:p=kestrix\n#EXTINF:10.0,\nhls_ch_2_777_008.ts?u=root:p=kestrix\n";
  const std::string one = "#EXTM3U\r\n#EXTINF:10, Channel[3]\r\nhttp://" + self() +
                          "/3.ch?u=root:p=kestrix:muxer=ts\r\n#EXT-X-ENDLIST\r\n\r\n";
  const std::string own = kx::server_ipv4() + ":" + std::to_string(s_.http_port);
  const std::string listed = "#EXTM3U\r\n"
                             "#EXTINF:10, Channel[4] a.mp4\r\nhttp://" + own + "/plist/a.mp4?u=root:p=kestrix\r\n"
                             "#EXTINF:10, Channel[4] b.ts\r\nhttp://" + own + "/plist/b.ts?u=root:p=kestrix\r\n"
                             "#EXTINF:10, Channel[4] c d.ts\r\nhttp://" + own + "/plist/c%20d.ts?u=root:p=kestrix\r\n"
                             "#EXT-X-ENDLIST\r\n\r\n";
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> curl;
    std::string body;
    bool head_only;
  } cases[] = {
      {"master", "/ch2.m3u8" + q, {}, master, false},
      {"master by name", "/Live%202.m3u8" + q, {}, master, false},
      {"per-rate", "/hls_archive/CH2/hls_ch_2_777.m3u8" + q, {}, rate, false},
      {"one entry", "/ch3.m3u8" + q, {}, one, false},
      {"one entry, HTTP/1.0", "/ch3.m3u8" + q, {"-0"}, one, false},
      {"one entry, HEAD", "/ch3.m3u8" + q, {"-I"}, one, true},
      {"playlist channel", "/4.ch?u=root&p=kestrix", {}, listed, false},
  };
  for (const Case& c : cases) {
    const std::string got = fetch(c.path, c.curl);
    EXPECT_EQ(got, playlist_head(c.body.size()) + (c.head_only ? "" : c.body)) << c.what;
  }
  EXPECT_TRUE(idle());
  // A playlist is one answer: nobody was counted against the user nor left on a list.
  const std::string log = s_.file("log/system.log");
  EXPECT_EQ(count_of(log, "Start to watch CH["), 0) << log;
  EXPECT_EQ(count_of(log, "got the playlist of CH["), static_cast<int>(std::size(cases)) + 1) << log;  // and the first per-rate answer
}

// A password that would break the URL is written escaped, and the player's next request
// with it is let in.
TEST_F(HlsOut, OddCredentialsComeBackThroughThePlaylist) {
  const std::string got = fetch("/ch3.m3u8?u=viewer&p=a%20b%3Fc%23d&server_ip_port=" + self());
  const std::string entry = "http://" + self() + "/3.ch?u=viewer:p=a%20b%3Fc%23d:muxer=ts\r\n";
  ASSERT_NE(got.find(entry), std::string::npos) << got;
  const std::string streamed = fetch("/3.ch?u=viewer:p=a%20b%3Fc%23d:muxer=ts", {}, 3);
  EXPECT_EQ(streamed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << streamed.substr(0, 200);
  EXPECT_GT(streamed.size(), 10000u);
  EXPECT_TRUE(s_.wait_file("log/system.log", "Username [viewer] login successfully\n", 10000));
}

TEST_F(HlsOut, LivePlaylistOffersOnlyFinishedSegments) {
  const std::string got = fetch("/ch1.m3u8?u=root&p=kestrix&server_ip_port=" + self());
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  const std::string body = got.substr(end + 4);
  EXPECT_EQ(got.substr(0, end + 4), playlist_head(body.size()));
  EXPECT_EQ(body.rfind("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:", 0), 0u) << body;
  EXPECT_NE(body.find("\r\n#EXT-X-MEDIA-SEQUENCE:"), std::string::npos) << body;
  EXPECT_EQ(body.find("#EXT-X-ENDLIST"), std::string::npos) << body;
  // Every entry is a segment of the channel's folder, with the caller's credentials.
  EXPECT_EQ(count_of(body, "#EXTINF:"), count_of(body, "http://" + self() + "/hls_archive/CH1/ch_1_hls_")) << body;
  EXPECT_EQ(count_of(body, "#EXTINF:"), count_of(body, ".ts?u=root:p=kestrix\r\n")) << body;
}

TEST_F(HlsOut, SegmentFilesAreServedWithRangesToOtherOrigins) {
  std::string seg(188 * 50, '\0');
  for (std::size_t i = 0; i < seg.size(); i += 188) seg[i] = 0x47;
  ASSERT_TRUE(kxt::spit(s_.path("hls_archive/CH9/ch_9_hls_900001.ts"), seg));
  const std::string path = "/hls_archive/CH9/ch_9_hls_900001.ts?u=root:p=kestrix";
  struct Case {
    const char* what;
    std::vector<std::string> curl;
    std::string head;
    std::size_t body;
  } cases[] = {
      {"whole", {}, "HTTP/1.1 200 OK\r\nDate: Fri,16 APr 2011\r\nServer: Kestrix/12.0\r\nContent-Length: 9400\r\n"
                    "Content-Range: bytes 0-9399/9400\r\nConnection: Keep-Alive\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Content-Type: video/mp2t\r\n\r\n", 9400},
      {"range", {"-r", "1880-3759"}, "HTTP/1.1 206 OK\r\nDate: Fri,16 APr 2011\r\nServer: Kestrix/12.0\r\nContent-Length: 1880\r\n"
                    "Content-Range: bytes 1880-3759/9400\r\nConnection: Keep-Alive\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Content-Type: video/mp2t\r\n\r\n", 1880},
  };
  for (const Case& c : cases) {
    const std::string got = fetch(path, c.curl);
    ASSERT_GE(got.size(), c.head.size()) << c.what << got;
    EXPECT_EQ(got.substr(0, c.head.size()), c.head) << c.what;
    EXPECT_EQ(got.size() - c.head.size(), c.body) << c.what;
  }
  EXPECT_TRUE(idle());
  // Without credentials a segment is refused like any media file.
  EXPECT_EQ(fetch("/hls_archive/CH9/ch_9_hls_900001.ts").rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u);
}

TEST_F(HlsOut, RefusalsAreTheDesignedAnswers) {
  ASSERT_TRUE(kxt::spit(s_.path("hls_archive/CH9/hls_ch_2_500.m3u8"), "#EXTM3U\nx.ts\n"));
  const std::string r4 = "HTTP/1.1 503 Service Unabailable\r\n\r\n\r\n";
  struct Case {
    const char* what;
    std::string path;
    std::string answer_start;
    const char* log;
  } cases[] = {
      {"no '_' after the number", "/hls_archive/CH2/hls_ch_2.m3u8?u=root&p=kestrix", r4, "] File format is wrong\n"},
      {"missing per-rate file", "/hls_archive/CH2/hls_ch_2_999.m3u8?u=root&p=kestrix", r4, "] File not available\n"},
      {"per-rate file of another folder", "/hls_archive/CH9/hls_ch_2_500.m3u8?u=root&p=kestrix", r4,
       "] File not available\n"},
      {"through another folder", "/hls_archive/CH2/../CH9/hls_ch_2_500.m3u8?u=root&p=kestrix", r4,
       "] File not available\n"},
      {"leaving the folder", "/hls_archive/CH2/../../kestrix_config.txt/hls_ch_2_1.m3u8?u=root&p=kestrix", r4,
       "] File not available\n"},
      {"unknown channel name", "/Nothing.m3u8?u=root&p=kestrix", "HTTP/1.0 401 Unauthorized\r\n", "] no such channel\n"},
      {"unknown user", "/ch1.m3u8?u=nobody&p=x", "HTTP/1.0 200 OK\r\n", "not Registered User\n"},
  };
  for (const Case& c : cases) {
    const std::string got = fetch(c.path, {"--path-as-is"});
    EXPECT_EQ(got.rfind(c.answer_start, 0), 0u) << c.what << ": " << got;
    EXPECT_TRUE(s_.wait_file("log/system.log", c.log, 10000)) << c.what;
  }
  EXPECT_TRUE(idle());
}

// Real clients on the single-rate channel once its segmenter has finished a few segments:
// ffprobe finds H.264 and AAC, ffmpeg copies 30 s cleanly (the playlist reloaded several
// times on the way; 30 s rather than 60 keeps the suite's time), and hls.js in a headless
// Chromium on a page of another origin plays 20 s without a fatal error.
TEST_F(HlsOut, RealPlayersPlayTheLiveChannel) {
  const std::string playlist = url("/ch1.m3u8?u=root&p=kestrix&server_ip_port=" + self());
  std::string body;
  ASSERT_TRUE(kxt::wait_until(
      [&] {
        body = kxt::run_tool({"curl", "-s", "--max-time", "5", playlist}, 15000);
        return count_of(body, "#EXTINF:") >= 3;
      },
      120000))
      << body << s_.file("log/system.log");

  const std::string streams = kxt::run_tool(
      {"ffprobe", "-v", "error", "-f", "hls", "-show_entries", "stream=codec_name", "-of", "csv=p=0", playlist}, 60000);
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

  kxt::TempDir tmp;
  const std::string copied = kxt::run_tool(
      {"/bin/sh", "-c", "ffmpeg -nostdin -hide_banner -v error -i '" + playlist + "' -t 30 -c copy -f null - 2>'" +
                            tmp / "err" + "'; echo rc=$?"},
      120000);
  EXPECT_EQ(copied, "rc=0\n") << kxt::slurp(tmp / "err");
  EXPECT_EQ(kxt::slurp(tmp / "err"), "");

  const std::string web = std::string(KX_SOURCE_DIR) + "/tests/e2e/web";
  const std::string played = kxt::run_tool(
      {"/bin/sh", "-c", "HOME='" + tmp.path() + "' node '" + web + "/play.js' /usr/bin/chromium '" + playlist + "' 20; echo rc=$?"}, 150000);
  if (played.find("rc=3") != std::string::npos) GTEST_SKIP() << "Chromium cannot start here: " << played;
  EXPECT_NE(played.find("rc=0"), std::string::npos) << played;
}

}  // namespace
