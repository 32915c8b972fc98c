// Recording an MPEG-TS channel: every Real Buffer entry to the media file (RTP headers
// are left out by the reader), timed by the recording clock, an index entry at the
// packet where each period is reached.
#include <memory>

#include "core/log.h"
#include "core/os/time.h"
#include "formats/ts.h"
#include "players/ts_start.h"
#include "record/timeshift_clock.h"
#include "record/timeshift_recorder.h"

namespace kx {

namespace {
constexpr int kCheckMs = 200;
constexpr int kPkt = static_cast<int>(kTsPacketSize);
}  // namespace

TimeshiftRecorder::Follow TimeshiftRecorder::follow_ts(const RealBufferPtr& ring, uint32_t connection) {
  TsRecordClock clock(ch_->def.name.c_str());
  RingReader rd(ring);
  rd.seek_start_point();
  auto buf = std::make_unique<uint8_t[]>(kEntryBytes);
  int64_t next_look = 0;
  for (;;) {
    const int64_t now = mono_ms();
    if (now >= next_look) {
      const Follow f = look(ring, false, connection);
      if (f != kGoOn) return f;
      next_look = now + kCheckMs;
    }
    int len = 0;
    switch (rd.next(buf.get(), len)) {
      case RingReader::kData: {
        const uint8_t* d = buf.get();
        clock.idle(now);
        int from = 0;  // bytes of the entry not yet handed to the files
        const int at = ts_sync_offset(d, len);
        for (int p = at < 0 ? len : at; p + kPkt <= len; p += kPkt) {
          if (d[p] != kTsSync) continue;
          clock.packet(d + p, now);
          const int64_t rec = offset_s_ + clock.ms() / 1000;
          if (rec > rec_s_) rec_s_ = rec;
          if (!due(rec_s_)) continue;
          files_->write(d + from, static_cast<std::size_t>(p - from));
          from = p;
          if (!index_at(rec_s_)) return kFailed;
        }
        files_->write(d + from, static_cast<std::size_t>(len - from));
        break;
      }
      case RingReader::kLapped:
        break;  // the reader stands at the start point again; the recording has a hole
      case RingReader::kCaughtUp:
        clock.idle(now);
        rd.wait(kCheckMs);
        break;
    }
  }
}

}  // namespace kx
