#include "ingest/source_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "catalogue/channels.h"
#include "support/harness.h"

namespace kx {
namespace {

const std::string kNoPort0 = "Port No is not 0 ~ 9 and set it to 0";

struct UrlCase {
  std::string url;
  int form;
  int type;
  std::string host, ip;
  int port;
  std::string path, credentials;
  int buffer_size;
  std::string note;
};

TEST(SourceCheckClassify, EveryUrlForm) {
  const std::string long_path(600, 'p');
  const std::string long_user(200, 'u');
  const std::vector<UrlCase> cases = {
      // local sources
      {"playlist://media/list", kFormPlaylist, kSrcLocal, "", "", 0, "media/list", "", 0, ""},
      {"dir://media/videos/", kFormFolder, kSrcLocal, "", "", 0, "media/videos/", "", 0, ""},
      {"DIR://x", kFormFolder, kSrcLocal, "", "", 0, "x", "", 0, ""},
      // RTP
      {"rtp://239.1.1.1:5004", kFormNetwork, kSrcRtpMulticast, "239.1.1.1", "239.1.1.1", 5004, "", "", 1024, ""},
      {"rtp://5004", kFormNetwork, kSrcRtpPort, "", "", 5004, "", "", 1024, ""},
      {"rtp://@239.1.1.1:5004", kFormNetwork, kSrcRtpMulticast, "239.1.1.1", "239.1.1.1", 5004, "", "", 1024, ""},
      {"rtp://@:5006", kFormNetwork, kSrcRtpPort, "", "", 5006, "", "", 1024, ""},
      // UDP: plain, VLC and ffmpeg forms
      {"udp://239.0.0.1:1234", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 1234, "", "", 1024, ""},
      {"udp://1234", kFormNetwork, kSrcUdpPort, "", "", 1234, "", "", 1024, ""},
      {"udp://@239.0.0.1:1234", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 1234, "", "", 1024, ""},
      {"udp://@:1234", kFormNetwork, kSrcUdpPort, "", "", 1234, "", "", 1024, ""},
      {"udp://:1234", kFormNetwork, kSrcUdpPort, "", "", 1234, "", "", 1024, ""},
      {"udp://239.0.0.1:1234?pkt_size=1316&fifo_size=1000000", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 1234, "", "", 1024, ""},
      {"udp://@239.0.0.1:1234?localaddr=10.0.0.2", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 1234, "", "", 1024, ""},
      {"udp://@:1234?overrun_nonfatal=1", kFormNetwork, kSrcUdpPort, "", "", 1234, "", "", 1024, ""},
      {"udp://239.0.0.1:1234/", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 1234, "", "", 1024, ""},
      // a unicast address: recorded, but the socket binds every address and joins nothing
      {"udp://10.1.2.3:1234", kFormNetwork, kSrcUdpMulticast, "10.1.2.3", "10.1.2.3", 1234, "", "", 1024, ""},
      {"udp://mcast.example:1234", kFormNetwork, kSrcUdpMulticast, "mcast.example", "", 1234, "", "", 1024, ""},
      {"UDP://1234", kFormNetwork, kSrcUdpPort, "", "", 1234, "", "", 1024, ""},
      {"udp://65535", kFormNetwork, kSrcUdpPort, "", "", 65535, "", "", 1024, ""},
      // UDP/RTP ports that cannot be used: 0, never opened
      {"udp://12a4", kFormNetwork, kSrcUdpPort, "", "", 0, "", "", 1024, kNoPort0},
      {"udp://239.0.0.1:0", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 0, "", "", 1024, kNoPort0},
      {"udp://239.0.0.1:65536", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 0, "", "", 1024, kNoPort0},
      {"udp://239.0.0.1:-1", kFormNetwork, kSrcUdpMulticast, "239.0.0.1", "239.0.0.1", 0, "", "", 1024, kNoPort0},
      {"udp://0", kFormNetwork, kSrcUdpPort, "", "", 0, "", "", 1024, kNoPort0},
      {"udp://", kFormNetwork, kSrcUdpPort, "", "", 0, "", "", 1024, kNoPort0},
      {"udp://239.0.0.1", kFormNetwork, kSrcUdpPort, "", "", 0, "", "", 1024, kNoPort0},
      {"rtp://99999", kFormNetwork, kSrcRtpPort, "", "", 0, "", "", 1024, kNoPort0},
      // HTTP
      {"http://example.com/live/stream.ts", kFormNetwork, kSrcHttp, "example.com", "", 80, "live/stream.ts", "", 0, ""},
      {"http://10.0.0.5:8080/a", kFormNetwork, kSrcHttp, "10.0.0.5", "10.0.0.5", 8080, "a", "", 0, ""},
      {"http://user:pass@cdn.example:8000/hls/index.m3u8", kFormNetwork, kSrcHls, "cdn.example", "", 8000, "hls/index.m3u8", "user:pass", 0, ""},
      {"http://relay:4022/udp/239.1.1.1:1234", kFormNetwork, kSrcHttpUdpRelay, "relay", "", 4022, "udp/239.1.1.1:1234", "", 0, ""},
      {"http://h/list.m3u", kFormNetwork, kSrcHls, "h", "", 80, "list.m3u", "", 0, ""},
      {"http://h/Play.M3U8?t=1", kFormNetwork, kSrcHls, "h", "", 80, "Play.M3U8?t=1", "", 0, ""},
      {"http://h/udp/list.m3u8", kFormNetwork, kSrcHls, "h", "", 80, "udp/list.m3u8", "", 0, ""},
      {"http://h", kFormNetwork, kSrcHttp, "h", "", 80, "", "", 0, ""},
      {"http://h/", kFormNetwork, kSrcHttp, "h", "", 80, "", "", 0, ""},
      {"http://h?x=1", kFormNetwork, kSrcHttp, "h", "", 80, "?x=1", "", 0, ""},
      {"HTTP://H:81/x", kFormNetwork, kSrcHttp, "H", "", 81, "x", "", 0, ""},
      {"http://a:b@c@d:90/x", kFormNetwork, kSrcHttp, "d", "", 90, "x", "a:b@c", 0, ""},
      {"http://h:80a/x", kFormNetwork, kSrcHttp, "h", "", 80, "x", "", 0, "Port No is not 0 ~ 9 and set it to 80"},
      {"http://h:0/x", kFormNetwork, kSrcHttp, "h", "", 80, "x", "", 0, "Port No is not 0 ~ 9 and set it to 80"},
      {"http://h:65536/x", kFormNetwork, kSrcHttp, "h", "", 80, "x", "", 0, "Port No is not 0 ~ 9 and set it to 80"},
      {"http://h:/x", kFormNetwork, kSrcHttp, "h", "", 80, "x", "", 0, "Port No is not 0 ~ 9 and set it to 80"},
      {"http://h/" + long_path, kFormNetwork, kSrcHttp, "h", "", 80, long_path.substr(0, 511), "", 0, ""},
      {"http://" + long_user + "@h/x", kFormNetwork, kSrcHttp, "h", "", 80, "x", long_user.substr(0, 127), 0, ""},
      // RTMP
      {"rtmp://live.example/app/stream", kFormNetwork, kSrcRtmp, "live.example", "", 1935, "app/stream", "", 0, ""},
      {"rtmp://live.example:1936/app", kFormNetwork, kSrcRtmp, "live.example", "", 1936, "app", "", 0, ""},
      {"rtmp://live.example:19x5/app", kFormNetwork, kSrcRtmp, "live.example", "", 1935, "app", "", 0, "Port No is not 0 ~ 9 and set it to 1935"},
      {"rtmp://1.2.3.4", kFormNetwork, kSrcRtmp, "1.2.3.4", "1.2.3.4", 1935, "", "", 0, ""},
      {"rtmpencoder", kFormNetwork, kSrcRtmpEncoder, "", "", 0, "", "", 0, ""},
      // RTSP: parsed, refused later by the input
      {"rtsp://cam.example:8554/stream1", kFormNetwork, kSrcRtsp, "cam.example", "", 8554, "stream1", "", 0, ""},
      {"rtsp://admin:pw@10.0.0.9/ch1", kFormNetwork, kSrcRtsp, "10.0.0.9", "10.0.0.9", 554, "ch1", "admin:pw", 0, ""},
      // refused
      {"http://", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"http://user@/x", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"http://:8000/x", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"rtmp:///app", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"ftp://x/y", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"file:///tmp/x.ts", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"mms://x/y", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"https://x/y", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"hello", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {" udp://1234", kFormRefused, -1, "", "", 0, "", "", 0, ""},
      {"", kFormRefused, -1, "", "", 0, "", "", 0, ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    Source_URL_Info s;
    s.credentials = "stale";  // every classification starts from a fresh record
    std::string note = "stale";
    EXPECT_EQ(classify_source_url(c.url, s, note), c.form);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.ip, c.ip);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.credentials, c.credentials);
    EXPECT_EQ(s.buffer_size, c.buffer_size);
    EXPECT_EQ(note, c.note);
    const bool usable = c.form == kFormNetwork && c.port != 0 ? true : c.type == kSrcRtmpEncoder;
    EXPECT_EQ(source_record_usable(s), usable);
  }
}

class SourceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(tmp_.path(), "/tmp");
    ch_.def.nChannel_No = 7;
  }
  void TearDown() override { set_folder_probe({}); }
  bool logged(const std::string& line) const {
    return kxt::slurp(tmp_ / "log/system.log").find(line) != std::string::npos;
  }
  Source_URL_Info slot(int i) {
    std::lock_guard<std::mutex> l(ch_.rt.src_lock);
    return ch_.rt.src[static_cast<std::size_t>(i)];
  }

  kxt::WorkDirScope tmp_;
  Channel_Info ch_;
};

TEST_F(SourceCheckTest, NetworkSourcesFillTheSlotAndTheFirstDecidesValidity) {
  ch_.rt.tStart_Time = 12345;
  EXPECT_EQ(source_url_check(ch_, "http://u:p@cdn.example:8000/live/index.m3u8", 0), 1);
  EXPECT_EQ(ch_.rt.tStart_Time.load(), channel_catalogue_load_time());
  EXPECT_TRUE(ch_.rt.has_sources);
  EXPECT_EQ(ch_.rt.nSource_Valid.load(), 1);
  Source_URL_Info s = slot(0);
  EXPECT_EQ(s.type, kSrcHls);
  EXPECT_EQ(s.host, "cdn.example");
  EXPECT_EQ(s.credentials, "u:p");
  EXPECT_EQ(s.port, 8000);

  // Backup sources fill their slots; a bad one does not make the channel invalid.
  EXPECT_EQ(source_url_check(ch_, "garbage", 1), 0);
  EXPECT_EQ(slot(1).type, -1);
  EXPECT_EQ(source_url_check(ch_, "udp://@:0", 2), 1);
  EXPECT_EQ(slot(2).type, kSrcUdpPort);
  EXPECT_EQ(slot(2).port, 0);
  EXPECT_EQ(ch_.rt.nSource_Valid.load(), 1);
  EXPECT_TRUE(logged("CH [7] Port No is not 0 ~ 9 and set it to 0\n"));

  // A later check replaces the slot whole: no credentials are left over.
  EXPECT_EQ(source_url_check(ch_, "http://cdn.example/live.ts", 0), 1);
  EXPECT_EQ(slot(0).credentials, "");
  EXPECT_EQ(slot(0).type, kSrcHttp);

  EXPECT_EQ(source_url_check(ch_, "udp://1234", -1), 0);
  EXPECT_EQ(source_url_check(ch_, "udp://1234", 3), 0);
}

TEST_F(SourceCheckTest, FirstSourceVerdicts) {
  struct Case {
    std::string url;
    int answer;
    int valid;
    bool has_sources;
    int type;
    std::string log;
  };
  const Case cases[] = {
      {"udp://@239.1.1.1:1234", 1, 1, true, kSrcUdpMulticast, ""},
      {"udp://@239.1.1.1:0", 1, 0, true, kSrcUdpMulticast, "CH [7] Port No is not 0 ~ 9 and set it to 0\n"},
      {"rtp://70000", 1, 0, true, kSrcRtpPort, "CH [7] Port No is not 0 ~ 9 and set it to 0\n"},
      {"rtmp://h:x/app", 1, 1, true, kSrcRtmp, "CH [7] Port No is not 0 ~ 9 and set it to 1935\n"},
      {"rtsp://cam/x", 1, 1, true, kSrcRtsp, ""},
      {"rtmpencoder", 1, 1, true, kSrcRtmpEncoder, ""},
      {"nonsense://x", 0, 0, false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Channel_Info ch;
    ch.def.nChannel_No = 7;
    ch.rt.nSource_Valid = 5;
    EXPECT_EQ(source_url_check(ch, c.url, 0), c.answer);
    EXPECT_EQ(ch.rt.nSource_Valid.load(), c.valid);
    EXPECT_EQ(ch.rt.has_sources, c.has_sources);
    std::lock_guard<std::mutex> l(ch.rt.src_lock);
    EXPECT_EQ(ch.rt.src[0].type, c.type);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

TEST_F(SourceCheckTest, PlaylistFolderMustExist) {
  ASSERT_EQ(::mkdir((tmp_ / "lists").c_str(), 0755), 0);
  kxt::spit(tmp_ / "not_a_folder", "x");
  struct Case {
    std::string url;
    int valid;
    int status;
    std::string folder;
  };
  const Case cases[] = {
      {"playlist://lists", 1, kStatusOn, "lists"},  // relative to the working folder
      {"playlist://lists/", 1, kStatusOn, "lists/"},
      {"playlist://" + (tmp_ / "lists"), 1, kStatusOn, tmp_ / "lists"},
      {"playlist://missing", 0, kStatusOff, "missing"},
      {"playlist://not_a_folder", 0, kStatusOff, "not_a_folder"},
      {"playlist://", 0, kStatusOff, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Channel_Info ch;
    ch.def.nChannel_No = 3;
    ch.rt.nChannel_Status = kStatusOn;
    EXPECT_EQ(source_url_check(ch, c.url, 0), 1);
    EXPECT_EQ(ch.rt.nSource_Valid.load(), c.valid);
    EXPECT_EQ(ch.rt.nInput_Format.load(), 12);
    EXPECT_EQ(ch.rt.nChannel_Status.load(), c.status);
    EXPECT_TRUE(ch.rt.has_sources);
    {
      std::lock_guard<std::mutex> l(ch.rt.src_lock);
      EXPECT_EQ(ch.rt.src[0].type, kSrcLocal);
      EXPECT_EQ(ch.rt.src[0].path, c.folder);
    }
    if (c.valid == 0) {
      EXPECT_TRUE(logged("CH[3] Media Source not Found [" + c.url + "]\n"));
      EXPECT_TRUE(logged("please create [" + c.folder + "] in folder\n"));
    }
  }
}

TEST_F(SourceCheckTest, FolderSourceBuildsTheFileList) {
  set_folder_probe([](const std::string&) { return 1000; });  // 1000 kbit/s
  ASSERT_EQ(::mkdir((tmp_ / "videos").c_str(), 0755), 0);
  // 256000 bytes at 1000 kbit/s: 2 seconds each.
  kxt::spit(tmp_ / "videos/a.ts", std::string(256000, 'a'));
  kxt::spit(tmp_ / "videos/b.ts", std::string(256000, 'b'));
  ASSERT_EQ(::mkdir((tmp_ / "empty").c_str(), 0755), 0);

  struct Case {
    std::string url;
    int files;
    int status;
  };
  const Case cases[] = {
      {"dir://videos/", 2, kStatusOn},
      {"dir://" + (tmp_ / "videos"), 2, kStatusOn},
      {"dir://empty", 0, kStatusOff},
      {"dir://missing/", 0, kStatusOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Channel_Info ch;
    ch.def.nChannel_No = 4;
    ch.rt.nChannel_Status = c.status == kStatusOn ? kStatusOff : kStatusOn;
    EXPECT_EQ(source_url_check(ch, c.url, 0), 1);
    EXPECT_EQ(ch.rt.nSource_Valid.load(), c.files);
    EXPECT_EQ(ch.rt.nChannel_Status.load(), c.status);
    EXPECT_EQ(ch.def.folder.size(), static_cast<std::size_t>(c.files));
    EXPECT_TRUE(ch.rt.has_sources);
    const std::string folder = c.url.substr(6);
    if (c.files > 0) {
      EXPECT_EQ(ch.def.folder_play_seconds, 4);
      EXPECT_TRUE(logged("CH[4] total time is [4]\n"));
    } else {
      EXPECT_TRUE(logged("CH[4] Media Source not Found [" + c.url + "]\n"));
      EXPECT_TRUE(logged("please create [" + folder + "] in media/videos/ folder\n"));
    }
  }

  // Only the first source makes a folder channel.
  Channel_Info ch;
  EXPECT_EQ(source_url_check(ch, "http://h/x.ts", 0), 1);
  EXPECT_EQ(source_url_check(ch, "dir://videos/", 1), 1);
  EXPECT_TRUE(ch.def.folder.empty());
  EXPECT_EQ(ch.rt.nSource_Valid.load(), 1);
}

}  // namespace
}  // namespace kx
