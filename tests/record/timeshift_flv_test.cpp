// Recording an FLV channel's tag ring: it waits for a key frame without giving up, each
// file begins with the decoder set-up, the tags follow whole with sound framing and times
// on the recording axis (continuous across a source restart), and index entries point at
// key frames.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/os/file.h"
#include "core/os/sync.h"
#include "formats/flv.h"
#include "record/timeshift_files.h"
#include "record/timeshift_index.h"
#include "record/timeshift_recorder.h"
#include "support/harness.h"

namespace {

std::vector<uint8_t> flv_unit(int type, uint32_t ms, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> u = {0, 0, 0, 0, static_cast<uint8_t>(type), static_cast<uint8_t>(body.size() >> 16),
                            static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()),
                            static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms),
                            static_cast<uint8_t>(ms >> 24), 0, 0, 0};
  u.insert(u.end(), body.begin(), body.end());
  return u;
}

uint32_t be(const std::string& s, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

struct Tag {
  std::size_t at;  // of its PreviousTagSize word
  int type;
  uint32_t ms;
  uint8_t first;
};

// The file's tags after its 9-byte header; empty with a message when the framing is broken.
std::vector<Tag> walk(const std::string& f, std::string& err) {
  std::vector<Tag> out;
  if (f.compare(0, 3, "FLV") != 0) return err = "no FLV header", out;
  std::size_t at = 9;
  uint32_t prev = 0;
  while (at + 15 <= f.size()) {
    if (be(f, at, 4) != prev) return err = "PreviousTagSize at " + std::to_string(at), out;
    const uint32_t size = be(f, at + 5, 3);
    if (at + 15 + size > f.size()) break;  // the tail still being written
    const uint32_t ms = be(f, at + 8, 3) | (static_cast<uint32_t>(static_cast<uint8_t>(f[at + 11])) << 24);
    out.push_back({at, static_cast<uint8_t>(f[at + 4]), ms, size ? static_cast<uint8_t>(f[at + 15]) : uint8_t{0}});
    prev = 11 + size;
    at += 15 + size;
  }
  return out;
}

TEST(TimeshiftFlv, RecordsWholeTagsFromAKeyFrameWithTheSetUpFirst) {
  kxt::WorkDirScope scope;
  kx::log_set_mode(kx::Sink::Admin, 1);
  kx::timeshift_forget_entry_walls();
  auto ch = std::make_shared<kx::Channel_Info>();
  ch->def.nChannel_No = 6;
  ch->def.nChannel_Type = kx::kTypeDelay;
  ch->def.delay_amount = 30;
  const std::vector<uint8_t> avc = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E,
                                    1, 0, 2, 0x68, 0xCE};
  auto setup = std::make_shared<kx::DecoderSetup>();
  setup->avc_header.assign(avc.begin(), avc.end());
  setup->aac_config = std::string("\xAF\x00\x12\x10", 4);
  ch->rt.set_setup(setup);
  kx::RealBufferPtr ring = kx::make_real_buffer(3000, 5);
  ASSERT_TRUE(ring);
  ch->rt.set_flv_ring(ring);
  ch->rt.set_ring(kx::make_real_buffer(16, 5));
  ch->rt.nInput_Format.store(kx::kRecordFlv);
  ch->rt.set_on();
  std::atomic<bool> end{false};
  kx::Stop stop;
  kx::TimeshiftRecorder rec(ch, scope.path(), 0, [&] { return end.load(); }, stop);
  ASSERT_TRUE(rec.start(kx::kRecordFlv));
  const uint32_t conn = ch->rt.connections.load();
  const int64_t lines = kx::log_counter(kx::Sink::Admin);
  std::thread t([&] { rec.follow_flv(ring, conn); });

  uint32_t ms = 520;
  auto push = [&](int n, bool keys) {
    for (int i = 0; i < n; ++i, ms += 40) {
      const bool key = keys && ms % 1000 == 0;
      const std::vector<uint8_t> pic = flv_unit(kx::kFlvTagVideo, ms, {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0,
                                                                      0, 0, 0, 3, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84});
      kx::EntryMeta m;
      m.keyframe_offset = key ? 0 : -1;
      ring->commit(pic.data(), static_cast<int>(pic.size()), m);
      const std::vector<uint8_t> snd = flv_unit(kx::kFlvTagAudio, ms + 10, {0xAF, 1, 0x21, 0x10, 0x04});
      ring->commit(snd.data(), static_cast<int>(snd.size()));
    }
  };
  push(50, false);  // no key frame for a while: the recorder says so and waits
  ASSERT_TRUE(kxt::wait_until([&] { return kx::log_counter(kx::Sink::Admin) >= lines + 2; }, 20000));
  const kx::DvrTablePtr table = rec.table();
  ASSERT_TRUE(kxt::wait_until([&] {
    push(25, true);
    if (ms > 60000 && ms < 61000) ms = 2000;  // the source starts again at an earlier time
    return table->files[2].size() >= 10;
  }, 30000));
  end = true;
  stop.set();
  ring->wake_all();
  t.join();
  rec.finish();
  kx::close_logs();
  kx::log_set_mode(kx::Sink::Admin, 1000);
  const std::string log = kxt::slurp(scope / "log/admin_system.log");
  EXPECT_NE(log.find("CH[6] has SPS Information (PPS Len=[22])\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TVOD CH[6] has no keyframe in buffer\n"), std::string::npos);
  EXPECT_NE(log.find(" buffer entries and star at index["), std::string::npos);

  EXPECT_EQ(table->format, kx::kDvrFlv);
  int64_t last_s = -1;
  for (int i = 0; i < 3; ++i) {
    const std::string f = kxt::slurp(scope / kx::dvr_media_name(6, i, kx::kDvrFlv));
    std::string err;
    const std::vector<Tag> tags = walk(f, err);
    ASSERT_EQ(err, "") << i;
    ASSERT_GE(tags.size(), 4u) << i;
    // The set-up: the AVC sequence header, the AAC configuration, then a key frame.
    EXPECT_EQ(tags[0].type, kx::kFlvTagVideo);
    EXPECT_EQ(tags[0].first, 0x17);
    EXPECT_EQ(tags[1].type, kx::kFlvTagAudio);
    EXPECT_EQ(tags[2].first, 0x17) << i;
    uint32_t prev_ms = 0;
    for (const Tag& g : tags) {
      EXPECT_GE(g.ms + 40, prev_ms) << i;  // interleaved, never a jump back
      prev_ms = std::max(prev_ms, g.ms);
    }
    const kx::DvrIndexFile idx = kx::dvr_parse_index(kxt::slurp(scope / kx::dvr_index_name(6, i)), 60);
    ASSERT_FALSE(idx.entries.empty());
    EXPECT_EQ(idx.entries.front().offset, 0);
    for (std::size_t k = 0; k < idx.entries.size(); ++k) {
      EXPECT_GT(idx.entries[k].timestamp, last_s);
      last_s = idx.entries[k].timestamp;
      if (k == 0) continue;
      bool at_key = false;
      for (const Tag& g : tags) {
        if (static_cast<int64_t>(g.at) == idx.entries[k].offset) {
          at_key = g.type == kx::kFlvTagVideo && g.first == 0x17;
          // The tag's time is the entry's second on the recording axis.
          EXPECT_EQ(g.ms / 1000, idx.entries[k].timestamp);
        }
      }
      EXPECT_TRUE(at_key) << "file " << i << " entry " << k;
    }
  }
}

}  // namespace
