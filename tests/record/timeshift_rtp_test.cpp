// An RTP source's Real Buffer entries hold whole RTP packets: the recording leaves their
// 12-byte headers out, so the media file is plain MPEG-TS.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/log.h"
#include "core/os/file.h"
#include "record/hls_stream.h"
#include "record/timeshift_files.h"
#include "record/timeshift_recorder.h"
#include "support/harness.h"

namespace {

// Sets up delay channel 8 with an RTP-port source and a 4000-entry ring, checks that such a
// channel records as TS, and runs the recorder's follow loop on its own thread. Batches of 25
// entries are then committed until file 0 of the recorder's table holds at least five entries.
// Each entry is a 12-byte header with a rising sequence number, the next TS chunk after it, and
// its meta marking the header length. Teardown sets the end flag and the stop, then wakes the ring
// so a waiting follower can return before join and finish. Every 188-byte step of the media file
// must then start with 0x47, which holds only if no header bytes were written.
TEST(TimeshiftRtp, RtpHeadersAreLeftOut) {
  kxt::WorkDirScope scope;
  kx::log_set_mode(kx::Sink::Admin, 1);
  kx::timeshift_forget_entry_walls();
  auto ch = std::make_shared<kx::Channel_Info>();
  ch->def.nChannel_No = 8;
  ch->def.nChannel_Type = kx::kTypeDelay;
  ch->def.delay_amount = 10;
  ch->rt.src[0].type = kx::kSrcRtpPort;
  kx::RealBufferPtr ring = kx::make_real_buffer(4000, 7);
  ASSERT_TRUE(ring);
  ch->rt.set_ring(ring);
  ch->rt.set_on();
  std::atomic<bool> end{false};
  kx::Stop stop;
  kx::TimeshiftRecorder rec(ch, scope.path(), 0, [&] { return end.load(); }, stop);
  ASSERT_EQ(kx::timeshift_stream_format(*ch), kx::kRecordTs);
  ASSERT_TRUE(rec.start(kx::kRecordTs));
  const uint32_t conn = ch->rt.connections.load();
  std::thread t([&] { rec.follow_ts(ring, conn); });
  kxrec::TsStream s;
  uint16_t seq = 0;
  ASSERT_TRUE(kxt::wait_until([&] {
    for (int i = 0; i < 25; ++i) {
      std::vector<uint8_t> e = {0x80, 33, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 1};
      ++seq;
      const std::vector<uint8_t> ts = s.next();
      e.insert(e.end(), ts.begin(), ts.end());
      kx::EntryMeta m;
      m.header_len = kx::kRtpHeaderBytes;
      ring->commit(e.data(), static_cast<int>(e.size()), m);
    }
    return rec.table()->files[0].size() >= 5;
  }, 30000));
  end = true;
  stop.set();
  ring->wake_all();
  t.join();
  rec.finish();
  kx::close_logs();
  kx::log_set_mode(kx::Sink::Admin, 1000);
  const std::string m = kxt::slurp(scope / kx::dvr_media_name(8, 0, kx::kDvrTs));
  ASSERT_GT(m.size(), 188u * 7);
  EXPECT_EQ(m.size() % 188, 0u);
  for (std::size_t at = 0; at < m.size(); at += 188) ASSERT_EQ(static_cast<uint8_t>(m[at]), 0x47) << at;
}

}  // namespace
