// The HLS source releases its segments into the ring at the media rate: segments larger
// than the whole ring reach a reader that follows the ring in real time without a lap and
// without a gap in the continuity counters, and a stop ends a paced release at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/os/thread.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "ingest/hls_input.h"
#include "ingest/input.h"
#include "ingest/source_check.h"
#include "support/harness.h"
#include "support/http_file_server.h"

namespace {

using kx::Channel_Info;

constexpr int kPid = 0x100;
constexpr int kRingEntries = 1024;     // about 1.3 MB
constexpr int kEntriesPerSecond = 350;  // 7 packets an entry: about 3.7 Mbit/s
constexpr int kSegmentSeconds = 4;
constexpr int kSegmentEntries = kEntriesPerSecond * kSegmentSeconds;  // more than the ring
constexpr uint64_t kPcrBase = 27000000ull * 1000;

// Entries [first, first + count) of one continuous stream: 7 packets each, the first
// with a PCR (when with_pcr) at the entry's time, continuity counters running on.
std::string stream_part(int first, int count, bool with_pcr) {
  std::string s;
  for (int e = first; e < first + count; ++e) {
    for (int k = 0; k < 7; ++k) {
      std::string p(188, '\xff');
      const int index = e * 7 + k;
      p[0] = 0x47;
      p[1] = static_cast<char>(kPid >> 8);
      p[2] = static_cast<char>(kPid & 0xff);
      if (with_pcr && k == 0) {
        const uint64_t pcr = kPcrBase + uint64_t(e) * 27000000ull / kEntriesPerSecond;
        const uint64_t base = pcr / 300, ext = pcr % 300;
        p[3] = static_cast<char>(0x30 | (index & 0x0f));
        p[4] = 7;
        p[5] = 0x10;
        p[6] = static_cast<char>(base >> 25);
        p[7] = static_cast<char>(base >> 17);
        p[8] = static_cast<char>(base >> 9);
        p[9] = static_cast<char>(base >> 1);
        p[10] = static_cast<char>((base & 1) << 7 | 0x7e | ext >> 8);
        p[11] = static_cast<char>(ext & 0xff);
      } else {
        p[3] = static_cast<char>(0x10 | (index & 0x0f));
      }
      s += p;
    }
  }
  return s;
}

std::string live_list(int segments, int seconds) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) +
                  "\n#EXT-X-MEDIA-SEQUENCE:1\n";
  for (int s = 1; s <= segments; ++s)
    t += "#EXTINF:" + std::to_string(seconds) + ".000,\ns" + std::to_string(s) + ".ts\n";
  return t;
}

// What a reader that follows the ring in real time met.
struct Followed {
  int entries = 0;
  int laps = 0;
  int cc_breaks = 0;
  int torn = 0;  // entries not made of whole packets
};

class HlsPace : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::Config c = kx::Config::defaults();
    kx::parse_configuration("channel_reconnection_interval=1\r\nchannel_input_buffer_no=" +
                                std::to_string(kRingEntries) + "\r\n",
                            c);
    kx::config_publish(c);
    kx::g_server_stop.clear();
    kx::hls_register_input();
    ch = std::make_shared<Channel_Info>();
    ch->def.nChannel_No = 5;
    ch->def.nURL_Count = 1;
    ch->rt.has_sources = true;
  }
  void TearDown() override {
    if (thread) stop();
  }
  void start(const std::string& path) {
    std::string note;
    ASSERT_EQ(kx::classify_source_url(server.url(path), ch->rt.src[0], note), kx::kFormNetwork);
    ch->rt.nThread_Finished.store(0);
    thread = kx::create_thread(kx::IPTV_Channel_DataThread, new std::shared_ptr<Channel_Info>(ch));
    ASSERT_NE(thread, nullptr);
  }
  bool stop() {
    ch->rt.nStop.store(1);
    const bool ended = kxt::wait_until([&] { return ch->rt.nThread_Finished.load() == 1; }, 20000);
    EXPECT_TRUE(kx::join_thread(thread, 10000));
    thread = nullptr;
    return ended;
  }

  // Reads the ring from its first entry, each entry with a PCR no sooner than its time
  // after the first one (a player's pace), until `want` entries or a lap.
  Followed follow(int want) {
    Followed f;
    kx::RealBufferPtr ring;
    if (!kxt::wait_until([&] { return (ring = ch->rt.ring()) && ring->commits() > 0; }, 30000)) return f;
    std::vector<uint8_t> buf(kx::kEntryBytes);
    int64_t anchor_ms = -1, first_pcr = 0;
    int cc = -1;
    const int64_t give_up = kx::mono_ms() + 120000;
    for (uint64_t seq = 0; f.entries < want && kx::mono_ms() < give_up;) {
      kx::EntryMeta m;
      if (seq >= ring->commits()) {
        ring->wait_beyond(seq, 200);
        continue;
      }
      if (!ring->peek(seq, m)) {
        ++f.laps;
        break;
      }
      if (m.pcr >= 0 && anchor_ms < 0) {
        anchor_ms = kx::mono_ms();
        first_pcr = m.pcr;
      } else if (m.pcr >= 0) {
        const int64_t due = anchor_ms + (m.pcr - first_pcr) / 27000;
        const int64_t now = kx::mono_ms();
        if (due > now) std::this_thread::sleep_for(std::chrono::milliseconds(due - now));
      }
      const int len = ring->read(seq, buf.data());
      if (len < 0) {
        ++f.laps;
        break;
      }
      if (len % 188 != 0) ++f.torn;
      for (int at = 0; at + 188 <= len; at += 188) {
        const int got = buf[static_cast<std::size_t>(at) + 3] & 0x0f;
        if (cc >= 0 && got != (cc + 1) % 16) ++f.cc_breaks;
        cc = got;
      }
      ++f.entries;
      ++seq;
    }
    return f;
  }

  kxt::HttpFileServer server;
  std::shared_ptr<Channel_Info> ch;
  kx::ThreadRecord* thread = nullptr;
};

TEST_F(HlsPace, SegmentsLargerThanTheRingNeverLapARealTimeReader) {
  ASSERT_GT(kSegmentEntries, kRingEntries);
  server.file("/pace/index.m3u8", live_list(2, kSegmentSeconds));
  server.file("/pace/s1.ts", stream_part(0, kSegmentEntries, true));
  server.file("/pace/s2.ts", stream_part(kSegmentEntries, kSegmentEntries, true));
  start("/pace/index.m3u8");
  const Followed f = follow(2 * kSegmentEntries);
  EXPECT_EQ(f.laps, 0);
  EXPECT_EQ(f.entries, 2 * kSegmentEntries);
  EXPECT_EQ(f.cc_breaks, 0);
  EXPECT_EQ(f.torn, 0);
}

TEST_F(HlsPace, WithoutPcrsTheDurationPacesTheSegment) {
  // Two 2-second segments without a clock: spread over their EXTINF, not written at once.
  server.file("/nopcr/index.m3u8", live_list(2, 2));
  server.file("/nopcr/s1.ts", stream_part(0, kSegmentEntries, false));
  server.file("/nopcr/s2.ts", stream_part(kSegmentEntries, kSegmentEntries, false));
  start("/nopcr/index.m3u8");
  kx::RealBufferPtr ring;
  ASSERT_TRUE(kxt::wait_until([&] { return (ring = ch->rt.ring()) && ring->commits() > 0; }, 30000));
  const int64_t t0 = kx::mono_ms();
  ASSERT_TRUE(kxt::wait_until([&] { return ring->commits() >= uint64_t{2} * kSegmentEntries; }, 60000));
  // 4 s of stream less the lead: well over a second however slow the machine.
  EXPECT_GE(kx::mono_ms() - t0, 1500);
}

TEST_F(HlsPace, AStopEndsAPacedReleaseAtOnce) {
  // One segment of ten minutes: its release would take that long.
  server.file("/long/index.m3u8", live_list(1, 600));
  server.file("/long/s1.ts", stream_part(0, kSegmentEntries, false));
  start("/long/index.m3u8");
  kx::RealBufferPtr ring;
  ASSERT_TRUE(kxt::wait_until([&] { return (ring = ch->rt.ring()) && ring->commits() > 0; }, 30000));
  EXPECT_TRUE(stop());
  EXPECT_LT(ring->commits(), uint64_t{kSegmentEntries});
}

}  // namespace
