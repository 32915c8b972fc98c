// Time-shift from outside: the real server records a UDP channel fed by ffmpeg, and ffprobe
// and ffmpeg watch it back over HTTP. A dvr channel starts a player at the second it asks
// for (by timestamp= and by utc=/lutc=) and plays on across a file rotation at real time; a
// delay channel runs its delay behind the source; a restarted server goes on in the same
// files and still plays what came before; a looping source never sends the index back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "core/os/process.h"
#include "core/os/time.h"
#include "support/harness.h"

namespace {

using kxt::count_of;
using kxt::spawn_logged;

// The first video packet's presentation time of a file or URL, in seconds; -1 when none.
double first_video_pts(const std::string& input) {
  const std::string out =
      kxt::run_tool({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
                     "packet=pts_time", "-of", "csv=p=0", input},
                    60000);
  if (out == "<failed>" || out.empty()) return -1;
  return std::atof(out.c_str());
}

struct IndexEntry {
  long long offset = 0, ts = 0;
};
struct IndexFile {
  bool well_formed = false;  // every line in the designed form
  long long start = 0;
  std::vector<IndexEntry> entries;
};

IndexFile read_index(const std::string& path) {
  IndexFile f;
  const std::string text = kxt::slurp(path);
  static const std::regex first("<Starttime>([0-9]+)</Starttime>\r\n");
  static const std::regex entry("<Timestamp offset=\"([0-9]+)\">([0-9]+)</Timestamp>\r\n");
  std::smatch m;
  std::string::const_iterator at = text.begin();
  if (!std::regex_search(at, text.end(), m, first, std::regex_constants::match_continuous)) return f;
  f.start = std::atoll(m[1].str().c_str());
  at = m[0].second;
  while (at != text.end()) {
    if (!std::regex_search(at, text.end(), m, entry, std::regex_constants::match_continuous)) return f;
    f.entries.push_back({std::atoll(m[1].str().c_str()), std::atoll(m[2].str().c_str())});
    at = m[0].second;
  }
  f.well_formed = true;
  return f;
}

class TimeShift : public ::testing::Test {
 protected:
  void SetUp() override {
    udp_port_ = kxt::free_port();
    ASSERT_GT(udp_port_, 0);
  }
  void TearDown() override { feed_.stop(2000); }

  std::string url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(s_.http_port) + "/1.ch?u=root&p=kestrix" + query;
  }
  std::string archive(const std::string& name) const { return s_.path("tv_program_archive/CH1/" + name); }
  std::string admin() const { return s_.file("log/admin_system.log"); }

  void start_server(const std::string& type) {
    const std::string p = std::to_string(udp_port_);
    ASSERT_TRUE(kxt::spit(s_.path("channel_definition.xml"), kxt::kXmlDecl + "<ch src=\"udp://@:" + p + "\" type=\"" +
                                                                 type + "\" category=\"Test\">Time Shift</ch>\r\n"));
    ASSERT_TRUE(kxt::spit(s_.path("ch_config/group_definition.xml"),
                          kxt::kXmlDecl + "<group name=\"basic\" connection=\"4\">\r\n<channel>1</channel>\r\n</group>\r\n"));
    ASSERT_TRUE(s_.start());
    ASSERT_TRUE(s_.wait_file("log/system.log", "HTTP Server Starting", 30000)) << s_.output();
  }
  // A live picture and tone whose timestamps only go forward, so a time in the recording
  // is a presentation time of the source.
  void feed_live() {
    ASSERT_TRUE(spawn_logged(feed_,
                             {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
                              "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-b:a", "64k", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(udp_port_) + "?pkt_size=1316"},
                             s_.path("feed.err")));
  }
  // The demo clip over and over: its clock goes back to the start every ten seconds.
  void feed_loop() {
    ASSERT_TRUE(spawn_logged(feed_,
                             {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                              s_.path("media/sample.ts"), "-map", "0", "-c", "copy", "-f", "mpegts",
                              "udp://127.0.0.1:" + std::to_string(udp_port_) + "?pkt_size=1316"},
                             s_.path("feed.err")));
  }
  bool wait_entries(int file, std::size_t n, int64_t timeout_ms) {
    return kxt::wait_until(
        [&] { return read_index(archive("ch_1_time_shift_" + std::to_string(file) + ".idx")).entries.size() >= n; },
        timeout_ms);
  }

  kxt::Server s_;
  kx::Process feed_;
  int udp_port_ = 0;
};

// Files of one minute each: after two rotations a player asks for seconds 70 and 90 and
// starts within 2 s of them, then plays 60 s from second 100 through the rotation at 120
// at real time with nothing corrupt.
TEST_F(TimeShift, DvrStartsAtTheAskedSecondAndPlaysAcrossARotation) {
  s_.set("tv_on_demand_record_duration", "1");
  start_server("dvr");
  feed_live();
  ASSERT_TRUE(wait_entries(2, 1, 240000)) << admin() << kxt::slurp(s_.path("feed.err"));
  EXPECT_TRUE(s_.wait_file("log/admin_system.log", "CH [1]: Start to hTV_On_Demand_Thread_Server \n", 1000));

  const IndexFile first = read_index(archive("ch_1_time_shift_0.idx"));
  ASSERT_TRUE(first.well_formed) << kxt::slurp(archive("ch_1_time_shift_0.idx"));
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].offset, 0);
  EXPECT_EQ(first.entries[0].ts, 0);
  const IndexFile second = read_index(archive("ch_1_time_shift_1.idx"));
  ASSERT_TRUE(second.well_formed);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].offset, 0);
  EXPECT_NEAR(static_cast<double>(second.entries[0].ts), 60, 1);
  EXPECT_NEAR(static_cast<double>(second.start - first.start), 60, 3);

  // ffprobe reads the finished files.
  for (const char* name : {"ch_1_time_shift_0.ts", "ch_1_time_shift_1.ts"}) {
    const std::string codecs = kxt::run_tool(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", archive(name)}, 60000);
    EXPECT_NE(codecs.find("h264"), std::string::npos) << name << ": " << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << name << ": " << codecs;
  }

  const double base = first_video_pts(archive("ch_1_time_shift_0.ts"));
  ASSERT_GE(base, 0);
  const double at70 = first_video_pts(url("&timestamp=70000"));
  EXPECT_GE(at70 - base, 69.0) << admin();
  EXPECT_LE(at70 - base, 72.0) << admin();
  const long long utc = first.start + 90;
  const double at90 = first_video_pts(url("&utc=" + std::to_string(utc) + "&lutc=" + std::to_string(kx::wall_seconds())));
  EXPECT_GE(at90 - base, 89.0) << admin();
  EXPECT_LE(at90 - base, 92.0) << admin();

  const int64_t began = kx::mono_ms();
  const std::string out = kxt::run_tool({"sh", "-c",
                                         "exec ffmpeg -nostdin -hide_banner -v error -i \"$0\" -map 0 -c copy -t 60 "
                                         "-f mpegts \"$1\" 2>&1",
                                         url("&timestamp=100000"), s_.path("watched.ts")},
                                        180000);
  const int64_t took = kx::mono_ms() - began;
  EXPECT_EQ(out, "") << admin();
  EXPECT_GE(took, 55000) << "played faster than real time";
  EXPECT_LE(took, 90000);
  const std::string decoded = kxt::run_tool(
      {"sh", "-c", "exec ffmpeg -nostdin -hide_banner -v error -i \"$0\" -f null - 2>&1", s_.path("watched.ts")}, 60000);
  EXPECT_EQ(decoded, "");
  EXPECT_GE(count_of(admin(), "Close TV On Demand File : ["), 2);
  EXPECT_EQ(s_.stop(), 0);
}

// A two-minute delay: what a player gets first was recorded two minutes before the newest
// second of the recording.
TEST_F(TimeShift, DelayChannelRunsItsDelayBehind) {
  start_server("delay,2,min.");
  feed_live();
  ASSERT_TRUE(wait_entries(1, 3, 300000)) << admin();
  const double played = first_video_pts(url(""));
  // The live edge: the newest packets of the file being recorded.
  const std::string tail = s_.path("tail.ts");
  const std::string media = kxt::slurp(archive("ch_1_time_shift_1.ts"));
  ASSERT_GT(media.size(), 100000u);
  const std::size_t from = media.size() > 1000000 ? (media.size() - 1000000) / 188 * 188 : 0;
  ASSERT_TRUE(kxt::spit(tail, media.substr(from)));
  const std::string all = kxt::run_tool(
      {"sh", "-c", "ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 \"$0\" | tail -1", tail});
  const double edge = std::atof(all.c_str());
  ASSERT_GT(edge, 0) << all;
  EXPECT_NEAR(edge - played, 120.0, 3.0) << admin();
  EXPECT_NE(s_.file("log/system.log").find("watches Delay Channel [1]"), std::string::npos);
  EXPECT_EQ(s_.stop(), 0);
}

// A source that loops a file, a server stopped and started again: the index of each file
// only goes forward, the restart goes on in the same file with the lost seconds filled,
// and an earlier second still plays.
TEST_F(TimeShift, RestartGoesOnInTheSameFilesAndALoopingSourceKeepsTheIndexForward) {
  start_server("delay,1,min.");
  feed_loop();
  ASSERT_TRUE(wait_entries(0, 25, 120000)) << admin();
  ASSERT_EQ(s_.stop(), 0);
  const IndexFile before = read_index(archive("ch_1_time_shift_0.idx"));
  ASSERT_TRUE(before.well_formed);
  const std::size_t had = before.entries.size();
  ASSERT_GE(had, 25u);

  ASSERT_TRUE(s_.start());
  ASSERT_TRUE(s_.wait_file("log/admin_system.log", "of the previous recording\n", 60000)) << admin();
  ASSERT_TRUE(wait_entries(0, had + 10, 120000)) << admin();
  const IndexFile after = read_index(archive("ch_1_time_shift_0.idx"));
  ASSERT_TRUE(after.well_formed) << kxt::slurp(archive("ch_1_time_shift_0.idx"));
  EXPECT_EQ(after.start, before.start);
  for (std::size_t i = 0; i < had; ++i) {
    EXPECT_EQ(after.entries[i].ts, before.entries[i].ts);
    EXPECT_EQ(after.entries[i].offset, before.entries[i].offset);
  }
  for (std::size_t i = 1; i < after.entries.size(); ++i) {
    EXPECT_GE(after.entries[i].ts, after.entries[i - 1].ts) << "entry " << i;
    EXPECT_GE(after.entries[i].offset, after.entries[i - 1].offset) << "entry " << i;
  }
  // One entry per second on both sides of the restart, and across it as well.
  const long long span = after.entries.back().ts - after.entries.front().ts;
  EXPECT_NEAR(static_cast<double>(span), static_cast<double>(after.entries.size() - 1), 3.0);

  // The player starts at a key frame: the decoder has nothing to say about the first frames.
  const std::string codecs = kxt::run_tool({"sh", "-c",
                                            "exec ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "
                                            "\"$0\" 2>&1",
                                            url("&timestamp=5000")},
                                           60000);
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs << admin();
  for (const char* bad : {"non-existing PPS", "decode_slice_header error", "no frame!"})
    EXPECT_EQ(codecs.find(bad), std::string::npos) << codecs;
  EXPECT_EQ(s_.stop(), 0);
}

// An encoder publishing over RTMP: the channel is recorded as FLV, ffprobe reads the
// recording, and a player asking for a second of it gets FLV that decodes clean.
TEST_F(TimeShift, RtmpEncoderChannelIsRecordedAsFlv) {
  ASSERT_TRUE(kxt::spit(s_.path("channel_definition.xml"),
                        kxt::kXmlDecl + "<ch src=\"rtmpencoder\" type=\"delay,30,sec.\" category=\"Test\">cam</ch>\r\n"));
  ASSERT_TRUE(kxt::spit(s_.path("ch_config/group_definition.xml"),
                        kxt::kXmlDecl + "<group name=\"basic\" connection=\"4\">\r\n<channel>1</channel>\r\n</group>\r\n"));
  ASSERT_TRUE(s_.start());
  ASSERT_TRUE(s_.wait_file("log/system.log", "HTTP Server Starting", 30000)) << s_.output();
  ASSERT_TRUE(spawn_logged(feed_,
                           {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                            "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                            "-b:a", "64k", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(s_.rtmp_port) + "/live/cam"},
                           s_.path("feed.err")));
  ASSERT_TRUE(wait_entries(0, 20, 120000)) << admin() << kxt::slurp(s_.path("feed.err"));
  EXPECT_FALSE(kx::file_exists(archive("ch_1_time_shift_0.ts")));
  const std::string codecs = kxt::run_tool(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", archive("ch_1_time_shift_0.flv")},
      60000);
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  const std::string out = kxt::run_tool(
      {"sh", "-c", "exec ffmpeg -nostdin -hide_banner -v error -f flv -i \"$0\" -t 5 -f null - 2>&1", url("&timestamp=5000")},
      60000);
  EXPECT_EQ(out, "") << s_.file("log/system.log");
  EXPECT_EQ(s_.stop(), 0);
}

}  // namespace
