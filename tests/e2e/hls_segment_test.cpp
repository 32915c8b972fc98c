// The real server segments an HLS channel (type "hls", mode 1) fed with the demo clip over
// UDP: every finished segment is H.264 + AAC for ffprobe, starts with a PAT, its PMT and a
// key frame, and the channel's folder never holds more than ten segment files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "core/os/process.h"
#include "support/harness.h"

namespace {

using kxt::count_of;

std::vector<std::string> segments_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : kxt::names_in(dir))
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0) out.push_back(n);
  return out;
}

// PAT first, then a packet of the PMT PID the PAT names.
bool starts_with_tables(const std::string& b) {
  if (b.size() < 2 * 188 || b[0] != 0x47 || (b[1] & 0x1F) != 0 || b[2] != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const int sec = 4 + 1 + p[4];  // past the pointer field
  if (sec + 12 > 188) return false;
  const int pmt = ((p[sec + 10] & 0x1F) << 8) | p[sec + 11];
  const int second = ((p[188 + 1] & 0x1F) << 8) | p[188 + 2];
  return pmt == second;
}

TEST(HlsSegmentE2e, DemoClipIsCutIntoPlayableSegments) {
  kxt::Server s;
  s.set("hls_target_duration", "2");
  const int port = kxt::free_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(kxt::spit(s.path("channel_definition.xml"),
                        kxt::kXmlDecl + "<ch src=\"udp://@:" + std::to_string(port) + "\" type=\"hls\">HLS 1</ch>\r\n"));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.wait_file("log/system.log", "HTTP Server Starting", 30000)) << s.output();
  kx::Process feed;
  // Four times real time: the two-second key frames of the clip give a segment every half second.
  ASSERT_TRUE(kxt::spawn_logged(feed,
                                {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-readrate", "4", "-stream_loop",
                                 "-1", "-i", s.path("media/sample.ts"), "-map", "0", "-c", "copy", "-f", "mpegts",
                                 "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
                                s.path("feed.err")));
  const std::string dir = s.path("hls_archive/CH1");
  std::size_t most = 0;
  const bool enough = kxt::wait_until(
      [&] {
        most = std::max(most, segments_in(dir).size());
        return kx::file_exists(dir + "/ch_1_hls_000014.ts");
      },
      60000);
  feed.stop(2000);
  ASSERT_TRUE(enough) << s.file("log/admin_system.log") << s.file("feed.err");
  EXPECT_LE(most, 10u);
  const std::vector<std::string> names = segments_in(dir);
  ASSERT_GE(names.size(), 9u);
  EXPECT_LE(names.size(), 10u);
  EXPECT_FALSE(kx::file_exists(dir + "/ch_1_hls_000001.ts"));
  // Every one but the newest (perhaps still being written) is whole; ffprobe reads every
  // third of them (each call costs about a second here).
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(starts_with_tables(kxt::slurp(path)));
    if (i % 3 != 0) continue;
    const std::string codecs =
        kxt::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
    const std::string first = kxt::run_tool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                             "frame=key_frame", "-read_intervals", "%+#1", "-of", "csv=p=0", path});
    EXPECT_EQ(first.substr(0, 1), "1") << first;
  }
  EXPECT_EQ(s.stop(), 0);
  const std::string admin = s.file("log/admin_system.log");
  EXPECT_EQ(count_of(admin, "CH [1]: Start to hHLS_Thread_Server \n"), 1);
  EXPECT_EQ(count_of(admin, "Channel [1] HLS Exit\n"), 1) << admin;
}

}  // namespace
