// The HLS source branch in the channel's input thread against a small HTTP server on
// loopback: a master playlist, chunked and unsized playlist answers, a missing segment,
// the origin's numbering going back, and an encrypted playlist refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/os/thread.h"
#include "core/process_state.h"
#include "ingest/hls_input.h"
#include "ingest/input.h"
#include "ingest/source_check.h"
#include "support/harness.h"
#include "support/http_file_server.h"

namespace {

using kx::Channel_Info;
using Mode = kxt::HttpFileServer::Mode;

constexpr int kPid = 0x100;
constexpr int kPacketsPerSegment = 23;  // not a multiple of 7: segments end in short entries

// A segment of TS packets whose payloads carry its number.
std::string segment(uint32_t id) {
  std::string s;
  for (int i = 0; i < kPacketsPerSegment; ++i) {
    std::string p(188, '\xff');
    p[0] = 0x47;
    p[1] = static_cast<char>(kPid >> 8);
    p[2] = static_cast<char>(kPid & 0xff);
    p[3] = static_cast<char>(0x10 | (i & 0x0f));
    for (int b = 0; b < 4; ++b) p[4 + static_cast<std::size_t>(b)] = static_cast<char>(id >> (24 - 8 * b));
    s += p;
  }
  return s;
}

std::string media_list(uint64_t first, uint64_t last) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                  std::to_string(first) + "\n";
  for (uint64_t s = first; s <= last; ++s) t += "#EXTINF:1.000,\ns" + std::to_string(s) + ".ts\n";
  return t;
}

class HlsInput : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::Config c = kx::Config::defaults();
    kx::parse_configuration("channel_reconnection_interval=1\r\nchannel_input_buffer_no=4096\r\n", c);
    kx::config_publish(c);
    kx::g_server_stop.clear();
    kx::hls_register_input();
    ch = std::make_shared<Channel_Info>();
    ch->def.nChannel_No = 4;
    ch->def.nURL_Count = 1;
    ch->rt.has_sources = true;
  }
  void TearDown() override {
    if (thread) {
      ch->rt.nStop.store(1);
      EXPECT_TRUE(kxt::wait_until([&] { return ch->rt.nThread_Finished.load() == 1; }, 20000));
      kx::join_thread(thread, 10000);
    }
  }
  void start(const std::string& path) {
    std::string note;
    ASSERT_EQ(kx::classify_source_url(server.url(path), ch->rt.src[0], note), kx::kFormNetwork);
    ASSERT_EQ(ch->rt.src[0].type, kx::kSrcHls);
    ch->rt.nThread_Finished.store(0);
    thread = kx::create_thread(kx::IPTV_Channel_DataThread, new std::shared_ptr<Channel_Info>(ch));
    ASSERT_NE(thread, nullptr);
  }
  // The segment numbers the ring holds, in order, one per run of packets.
  std::vector<uint32_t> played() {
    std::vector<uint32_t> ids;
    kx::RealBufferPtr ring = ch->rt.ring();
    if (!ring) return ids;
    std::vector<uint8_t> buf(kx::kEntryBytes);
    for (uint64_t seq = ring->oldest(); seq < ring->commits(); ++seq) {
      const int len = ring->read(seq, buf.data());
      for (int at = 0; at + 188 <= len; at += 188) {
        const uint8_t* p = buf.data() + at;
        const uint32_t id = uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
        if (ids.empty() || ids.back() != id) ids.push_back(id);
      }
    }
    return ids;
  }
  bool plays(const std::vector<uint32_t>& want) {
    return kxt::wait_until([&] { return played().size() >= want.size(); }, 30000) && played() == want;
  }
  kxt::HttpFileServer server;
  std::shared_ptr<Channel_Info> ch;
  kx::ThreadRecord* thread = nullptr;
};

TEST_F(HlsInput, PlaysEachSegmentOnceThroughChunkedUnsizedAndRestartedLists) {
  server.file("/live/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow/index.m3u8\n", Mode::kNoSize);
  for (uint32_t s = 0; s <= 40; ++s)
    if (s != 14) server.file("/live/low/s" + std::to_string(s) + ".ts", segment(s));  // s14: 404
  server.file("/live/low/index.m3u8", media_list(10, 15), Mode::kChunked);
  start("/live/master.m3u8");
  // The live edge, without the missing one.
  ASSERT_TRUE(plays({13, 15})) << ::testing::PrintToString(played());
  EXPECT_EQ(ch->rt.nChannel_Status.load(), kx::kStatusOn);
  // A list without a length, read to its end.
  server.file("/live/low/index.m3u8", media_list(12, 17), Mode::kNoSize);
  ASSERT_TRUE(plays({13, 15, 16, 17})) << ::testing::PrintToString(played());
  // The origin restarts its numbering: the edge of the new list, not a wait for 18.
  server.file("/live/low/index.m3u8", media_list(0, 4));
  ASSERT_TRUE(plays({13, 15, 16, 17, 2, 3, 4})) << ::testing::PrintToString(played());
  server.file("/live/low/index.m3u8", media_list(1, 5), Mode::kChunked);
  ASSERT_TRUE(plays({13, 15, 16, 17, 2, 3, 4, 5})) << ::testing::PrintToString(played());
  // The master is read once; the media list is read again and again.
  int masters = 0;
  for (const std::string& p : server.paths()) masters += p == "/live/master.m3u8";
  EXPECT_EQ(masters, 1);
  // Every entry holds whole packets.
  kx::RealBufferPtr ring = ch->rt.ring();
  ASSERT_TRUE(ring);
  std::vector<uint8_t> buf(kx::kEntryBytes);
  for (uint64_t seq = ring->oldest(); seq < ring->commits(); ++seq) {
    const int len = ring->read(seq, buf.data());
    EXPECT_EQ(len % 188, 0);
    EXPECT_LE(len, 1316);
  }
}

TEST_F(HlsInput, AnEncryptedPlaylistIsRefusedAtEveryRead) {
  server.file("/enc/index.m3u8",
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:1,\ns1.ts\n");
  server.file("/enc/s1.ts", segment(1));
  start("/enc/index.m3u8");
  ASSERT_TRUE(kxt::wait_until([&] { return server.paths().size() >= 2; }, 30000));
  for (const std::string& p : server.paths()) EXPECT_EQ(p, "/enc/index.m3u8");
  EXPECT_NE(ch->rt.nChannel_Status.load(), kx::kStatusOn);
  EXPECT_TRUE(played().empty());
}

}  // namespace
