// Recording an FLV channel: its tag ring into an FLV file that begins with the decoder
// set-up (header, metadata, AVC sequence header, AAC configuration) and goes on with
// whole tags from a key frame. The tags' times are put on the recording axis (continuous
// across a source restart), and index entries fall on video key frames.
#include <algorithm>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/os/time.h"
#include "formats/flv.h"
#include "formats/h264.h"
#include "ingest/flv_splitter.h"
#include "players/flv_tag_assembler.h"
#include "players/live_flv_reader.h"
#include "record/timeshift_recorder.h"

namespace kx {

namespace {

constexpr int kCheckMs = 200;
constexpr int kSpsWaitMs = 300;
constexpr int kRetryMs = 1000;
constexpr int64_t kJumpBackMs = 1000;     // interleaved tags step back a little
constexpr int64_t kJumpForwardMs = 10000;
constexpr int64_t kKeyWaitS = 10;  // an entry waits this long past its period for a key frame

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// [PreviousTagSize][tag header][data]: the ring's and the file's form of one tag.
void put_tag(std::string& out, uint32_t& prev, int type, uint32_t ts, const uint8_t* d, std::size_t n) {
  put32(out, prev);
  uint8_t h[11];
  flv_write_tag_header(h, type, static_cast<uint32_t>(n), ts);
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  out.append(reinterpret_cast<const char*>(d), n);
  prev = static_cast<uint32_t>(11 + n);
}

// The set-up a new file begins with; prev: the size of its last tag.
std::string flv_head(const DecoderSetup& s, uint32_t ts, uint32_t& prev) {
  std::string out;
  prev = 0;
  const std::string& h = s.flv_header;
  FlvTagHeader meta;
  const bool has_header = h.size() >= 13 && h.compare(0, 3, "FLV") == 0;
  out = has_header ? h.substr(0, 9) : std::string("FLV\x01\x05\x00\x00\x00\x09", 9);
  if (has_header && h.size() > 13 &&
      flv_parse_tag_header(reinterpret_cast<const uint8_t*>(h.data()) + 13, static_cast<int>(h.size() - 13), meta) &&
      13 + 11 + static_cast<std::size_t>(meta.data_size) == h.size()) {
    out.append(h, 9, std::string::npos);  // PreviousTagSize0 and the metadata tag
    prev = 11 + meta.data_size;
  }  // else the first tag's PreviousTagSize word is PreviousTagSize0
  const std::size_t skip = s.avc_chunk_header ? static_cast<std::size_t>(kAvcRtmpPrefix) : 0;
  if (s.avc_header.size() > skip) {
    put_tag(out, prev, kFlvTagVideo, ts, reinterpret_cast<const uint8_t*>(s.avc_header.data()) + skip,
            s.avc_header.size() - skip);
  }
  if (!s.aac_config.empty()) {
    put_tag(out, prev, kFlvTagAudio, ts, reinterpret_cast<const uint8_t*>(s.aac_config.data()), s.aac_config.size());
  }
  return out;
}

// Tag times onto the recording axis: steps of a sane size keep their spacing, a jump
// (a restarted source) continues from the latest time written.
struct FlvAxis {
  bool have = false;
  int64_t last_in = 0;  // unwrapped source time of the latest tag
  int64_t shift = 0;
  int64_t max_out = 0;  // recording ms
  int64_t map(uint32_t ts) {
    if (!have) {
      have = true;
      last_in = ts;
      shift = max_out - last_in;
    } else {
      const int64_t d = static_cast<int32_t>(ts - static_cast<uint32_t>(last_in));
      const int64_t in = last_in + d;
      if (d < -kJumpBackMs || d > kJumpForwardMs) shift = max_out - in;
      if (d > 0 || d < -kJumpBackMs) last_in = in;
      const int64_t out = in + shift;
      if (out > max_out) max_out = out;
      return out < 0 ? 0 : out;
    }
    return max_out;
  }
};

}  // namespace

// What one run through the tag ring keeps.
struct TimeshiftRecorder::FlvRun {
  DecoderSetupPtr setup;
  RealBufferPtr ring;
  RingReader rd;
  FlvTagAssembler tags{kFlvTagDataMax};
  FlvAxis axis;
  uint32_t prev = 0;  // the size of the last tag written
  uint64_t gen = 0;   // the file the set-up was last written to
  bool placed = false, no_key_logged = false;
  std::string out;
  explicit FlvRun(RealBufferPtr r) : ring(r), rd(std::move(r)) {}
};

// Waits for the channel's AVC configuration; kGoOn with it in setup.
TimeshiftRecorder::Follow TimeshiftRecorder::flv_wait_setup(const RealBufferPtr& ring, uint32_t connection,
                                                            DecoderSetupPtr& setup) {
  for (bool logged = false;; logged = true) {
    const Follow f = look(ring, true, connection);
    if (f != kGoOn) return f;
    setup = ch_->rt.setup();
    if (setup && !setup->avc_header.empty()) break;
    if (!logged) log_admin("CH[%d] does not have SPS Information (PPS Len=0)\n", n_);
    stop_.sleep(kSpsWaitMs);
  }
  log_admin("CH[%d] has SPS Information (PPS Len=[%d])\n", n_, static_cast<int>(setup->avc_header.size()));
  return kGoOn;
}

// Places the reader at a key frame near the start point; false while the ring has none
// (never the end of the recorder: a key frame comes with the next picture group).
bool TimeshiftRecorder::flv_place(FlvRun& r) {
  r.rd.seek_start_point();
  uint64_t seq = 0;
  if (!flv_find_keyframe(*r.ring, r.rd.position(), r.ring->oldest(), seq)) {
    if (!r.no_key_logged) log_admin("TVOD CH[%d] has no keyframe in buffer\n", n_);
    r.no_key_logged = true;
    return false;
  }
  log_admin("TVOD CH[%d] has %d buffer entries and star at index[%d]\n", n_, r.ring->filled(),
            static_cast<int>(seq % static_cast<uint64_t>(r.ring->size())));
  r.rd.seek(seq);
  r.tags.reset();
  return r.placed = true;
}

// One whole tag: an index entry first when one is due (at a key frame, or late), the
// set-up first in a file just begun.
bool TimeshiftRecorder::flv_tag(FlvRun& r, const FlvRingTag& t) {
  const int64_t ms = r.axis.map(t.timestamp);
  rec_s_ = std::max(rec_s_, r.axis.max_out / 1000);
  const bool key = t.type == kFlvTagVideo && t.size >= 1 && (t.data[0] >> 4) == 1;
  if (due(rec_s_) && (key || rec_s_ - last_indexed_ >= table_->period_s + kKeyWaitS)) {
    if (!index_at(rec_s_)) return false;
  }
  r.out.clear();
  if (files_->generation() != r.gen) {
    r.gen = files_->generation();
    r.out = flv_head(*r.setup, static_cast<uint32_t>(ms), r.prev);
  }
  put_tag(r.out, r.prev, t.type, static_cast<uint32_t>(ms), t.data, t.size);
  files_->write(reinterpret_cast<const uint8_t*>(r.out.data()), r.out.size());
  return true;
}

// The tags gathered so far; false when a file cannot be opened.
bool TimeshiftRecorder::flv_drain(FlvRun& r) {
  for (;;) {
    FlvRingTag t;
    const FlvTagAssembler::Result res = r.tags.next(t);
    if (res == FlvTagAssembler::kNeedMore) break;
    if (res != FlvTagAssembler::kTag) {
      log_admin("System Message: Channel [%d] FLV TagType Error[%d]\n", n_,
                res == FlvTagAssembler::kBadType ? r.tags.bad_type() : 0);
      r.placed = false;  // entered again at a key frame, the recorder goes on
      break;
    }
    if (!flv_tag(r, t)) return false;
  }
  r.tags.compact();
  return true;
}

TimeshiftRecorder::Follow TimeshiftRecorder::follow_flv(const RealBufferPtr& ring, uint32_t connection) {
  FlvRun r(ring);
  const Follow f = flv_wait_setup(ring, connection, r.setup);
  if (f != kGoOn) return f;
  r.axis.max_out = offset_s_ * 1000;
  auto buf = std::make_unique<uint8_t[]>(kEntryBytes);
  int64_t next_look = 0;
  for (;;) {
    const int64_t now = mono_ms();
    if (now >= next_look) {
      const Follow g = look(ring, true, connection);
      if (g != kGoOn) return g;
      next_look = now + kCheckMs;
    }
    if (!r.placed && !flv_place(r)) {
      stop_.sleep(kRetryMs);
      continue;
    }
    int len = 0;
    switch (r.rd.next(buf.get(), len)) {
      case RingReader::kCaughtUp:
        r.rd.wait(kCheckMs);
        break;
      case RingReader::kLapped:
        r.placed = false;
        break;
      case RingReader::kData:
        r.tags.append(buf.get(), static_cast<std::size_t>(len));
        if (!flv_drain(r)) return kFailed;
        break;
    }
  }
}

}  // namespace kx
