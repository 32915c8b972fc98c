// The FLV form of a time-shift player: the FLV head (file header with onMetaData, the AVC
// and AAC sequence headers of the recording), then the recording's tags from the first
// keyframe at or after the asked second, their times starting at 0, paced by those times.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/os/file.h"
#include "core/os/time.h"
#include "formats/flv.h"
#include "http/data_io.h"
#include "http/dvr_data.h"
#include "players/flv_tag_cutter.h"

namespace kx {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kHeadScan = 1 << 20;  // the set-up tags lie at the file's start
constexpr uint32_t kMaxStep = 10000;        // a larger step between tags is a discontinuity
constexpr int64_t kUnsleptMs = 3000;        // stream time sent before pacing starts
constexpr int64_t kMaxWaitMs = 2000;
// Tags gather until they stand this far ahead, then go in one send and one sleep: a send
// and a sleep per tag (dozens a second) cost hundreds of players a core.
constexpr int64_t kGatherMs = 100;
constexpr std::size_t kHeldMax = std::size_t{8} << 20;  // tags held from the last keyframe

struct Setup {
  std::string avc, aac;  // sequence header tag bodies
};

// The sequence headers at the start of an FLV recording.
bool read_setup(const std::string& path, Setup& out) {
  File f;
  if (!f.open(path, File::kRead)) return false;
  FlvTagCutter cut;
  cut.reset(true);
  std::vector<uint8_t> buf(kReadBlock);
  for (std::size_t total = 0; total < kHeadScan;) {
    const int64_t n = f.read(buf.data(), buf.size());
    if (n <= 0) return !out.avc.empty();
    total += static_cast<std::size_t>(n);
    cut.feed(buf.data(), static_cast<std::size_t>(n));
    FlvTagHeader h;
    const uint8_t* body = nullptr;
    for (FlvTagCutter::Cut c; (c = cut.next(h, body)) == FlvTagCutter::Cut::kTag;) {
      if (h.type == kFlvTagScript) continue;  // the recording's onMetaData heads its set-up
      if (!flv_config_tag(h, body)) return !out.avc.empty();
      std::string& slot = h.type == kFlvTagVideo ? out.avc : out.aac;
      slot.assign(reinterpret_cast<const char*>(body), h.data_size);
    }
  }
  return !out.avc.empty();
}

void put32(std::string& out, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>(v >> sh);
}

void put_tag(std::string& out, int type, uint32_t ts, const uint8_t* body, uint32_t size) {
  uint8_t h[kFlvTagHeaderSize];
  if (!flv_write_tag_header(h, type, size, ts)) return;
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  out.append(reinterpret_cast<const char*>(body), size);
  put32(out, size + kFlvTagHeaderSize);
}

// The head a live FLV player gets: header and onMetaData, AVC and AAC sequence headers.
std::string flv_head(const Channel_Info& ch, const Setup& su) {
  StreamMeta m;
  if (const DecoderSetupPtr d = ch.rt.setup()) {
    m.width = d->width;
    m.height = d->height;
    m.framerate = d->framerate;
  }
  m.videocodecid = 7;
  m.audiocodecid = su.aac.empty() ? -2 : 10;
  uint8_t block[kFlvHeaderCapacity];
  uint32_t prev = 0;
  const int n = flv_build_header(m, block, sizeof block, &prev);
  if (n <= 0) return std::string();
  std::string out(reinterpret_cast<const char*>(block), static_cast<std::size_t>(n));
  put32(out, prev);
  put_tag(out, kFlvTagVideo, 0, reinterpret_cast<const uint8_t*>(su.avc.data()), static_cast<uint32_t>(su.avc.size()));
  if (!su.aac.empty())
    put_tag(out, kFlvTagAudio, 0, reinterpret_cast<const uint8_t*>(su.aac.data()),
            static_cast<uint32_t>(su.aac.size()));
  return out;
}

// Stream time of the tags: steps between tags, a step back or a jump counted as none.
struct TagClock {
  bool have = false;
  uint32_t last = 0;
  int64_t now = 0;  // ms since the first tag
  void tick(uint32_t ts) {
    if (have && ts >= last && ts - last <= kMaxStep) now += ts - last;
    last = ts;
    have = true;
  }
};

struct FlvPlay {
  explicit FlvPlay(DvrPlayer& player) : p(player) {}
  DvrPlayer& p;
  FlvTagCutter cut;
  int64_t file_seen = -1;
  TagClock skip_clock, out_clock;
  bool started = false;
  int64_t start_wall = 0;
  std::string out;
  std::string held;  // while passing over: the tags from the last keyframe on
};

// How far the tags sent stand ahead of the wall clock, beyond the unslept start (ms).
int64_t ahead_ms(const FlvPlay& f) {
  return f.out_clock.now - kUnsleptMs - (mono_ms() - f.start_wall);
}

// One tag cut from the recording: passed over before the start, else added to out.
void start_here(FlvPlay& f, uint32_t ts) {
  f.started = true;
  f.start_wall = mono_ms();
  f.held.clear();
  log_sys("Channel [%d]  Open DVR=[%s] TimeStamp =[%u] Offset=[%" PRId64 "] Ready\n", f.p.no,
          escape_controls(f.p.rd.path()).c_str(), ts, f.p.rd.position());
}

void send_tag(FlvPlay& f, int type, uint32_t ts, const uint8_t* body, uint32_t size) {
  f.out_clock.tick(ts);
  put_tag(f.out, type, static_cast<uint32_t>(f.out_clock.now), body, size);
}

// While passing over media: the tags from the last keyframe on, kept in case the end of
// the recording comes before the asked second (the player then starts there).
void hold(FlvPlay& f, const FlvTagHeader& h, const uint8_t* body) {
  if (flv_avc_keyframe(h, body)) f.held.clear();
  if (f.held.empty() && !flv_avc_keyframe(h, body)) return;
  if (f.held.size() + h.data_size + 8 > kHeldMax) {  // no keyframe for too long
    f.held.clear();
    return;
  }
  put_tag(f.held, h.type, h.timestamp, body, h.data_size);
}

// The end of the recording came before the asked second: the held tags go out first.
void start_at_edge(FlvPlay& f) {
  FlvTagCutter c;
  c.reset(false);
  const std::string held = std::move(f.held);
  c.feed(reinterpret_cast<const uint8_t*>(held.data()), held.size());
  FlvTagHeader h;
  const uint8_t* body = nullptr;
  bool first = true;
  while (c.next(h, body) == FlvTagCutter::Cut::kTag) {
    if (first) start_here(f, h.timestamp);
    first = false;
    send_tag(f, h.type, h.timestamp, body, h.data_size);
  }
}

void take_tag(FlvPlay& f, const FlvTagHeader& h, const uint8_t* body) {
  if (h.type == kFlvTagScript) return;
  if (flv_config_tag(h, body)) {  // a new file's set-up again: its time says nothing
    if (f.started) put_tag(f.out, h.type, static_cast<uint32_t>(f.out_clock.now), body, h.data_size);
    return;
  }
  if (!f.started) {
    f.skip_clock.tick(h.timestamp);
    if (f.skip_clock.now < f.p.skip_s * 1000 || !flv_avc_keyframe(h, body)) {
      hold(f, h, body);
      return;
    }
    start_here(f, h.timestamp);
  }
  send_tag(f, h.type, h.timestamp, body, h.data_size);
}

// Sends what is gathered, then sleeps while the tags stand ahead of the wall clock.
bool flush(FlvPlay& f) {
  const bool sent = dvr_send(f.p, reinterpret_cast<const uint8_t*>(f.out.data()), f.out.size());
  f.out.clear();
  if (!sent) return false;
  const int64_t ahead = ahead_ms(f);
  if (ahead > 0) pause_ms(f.p.s, std::min(ahead, kMaxWaitMs));  // a stop is seen by the next read
  return true;
}

enum class Cutting { kMore, kBroken, kEnd };

// Cuts, sends and paces the tags of what was read, tag by tag: one read may hold many
// seconds of small tags.
Cutting cut_tags(FlvPlay& f) {
  FlvTagHeader h;
  const uint8_t* body = nullptr;
  for (;;) {
    const FlvTagCutter::Cut c = f.cut.next(h, body);
    if (c == FlvTagCutter::Cut::kNeedMore) return flush(f) ? Cutting::kMore : Cutting::kEnd;
    if (c == FlvTagCutter::Cut::kBroken) {
      log_sys("Session[%d]: Username [%s] CH [%d] FLV framing broken ([%s]) in [%s]\n", f.p.sno, f.p.s.user, f.p.no,
              f.cut.what(), escape_controls(f.p.rd.path()).c_str());
      return flush(f) ? Cutting::kBroken : Cutting::kEnd;
    }
    take_tag(f, h, body);
    if (f.started && ahead_ms(f) >= kGatherMs) {
      if (!flush(f)) return Cutting::kEnd;
      if (!dvr_keep_going(f.p)) return Cutting::kEnd;
    }
  }
}

}  // namespace

void dvr_stream_flv(DvrPlayer& p) {
  Setup su;
  if (!read_setup(p.rd.path(), su)) {
    log_sys("CH[%d] does not have SPS Information (PPS Len=0)\n", p.no);
    return;
  }
  log_sys("Channel_DVR_HTP_DataThread IN: filename=[%s] Bitrate=[%f], Sleeptime=[%d]\n",
          escape_controls(p.rd.path()).c_str(), 0.0, 0);
  const std::string head = flv_head(p.ch, su);
  if (head.empty()) return;
  int err = 0;
  if (send_body(p.s, head.data(), head.size(), err) != kSendDone) {
    log_sys("Thread[%x]: IPTV_TS_RTMP_DataThread 1: errorno is [%d]\n", p.tid, err);
    p.s.stop.store(1);
    return;
  }
  set_state(p.s, "RUNNING", "Sending Data");
  FlvPlay f(p);
  f.file_seen = p.rd.opened();
  f.cut.reset(p.rd.position() == 0);
  std::vector<uint8_t> buf(kReadBlock);
  for (;;) {
    int64_t n = 0;
    p.edge_ends_skip = !f.started && !f.held.empty();  // a keyframe in hand: the edge is a start
    const DvrRead r = dvr_read(p, buf.data(), buf.size(), 1, n);
    p.edge_ends_skip = false;
    if (r == DvrRead::kEdge) {
      log_sys("CH[%d] the asked second is not recorded yet: starting at the newest\n", p.no);
      start_at_edge(f);
      if (!flush(f)) return;
      continue;
    }
    if (r != DvrRead::kData) return;
    if (p.rd.opened() != f.file_seen) {  // a new file: it starts with its own FLV header
      f.file_seen = p.rd.opened();
      f.cut.reset(true);
    }
    f.cut.feed(buf.data(), static_cast<std::size_t>(n));
    const Cutting c = cut_tags(f);
    if (c == Cutting::kEnd) return;
    if (c == Cutting::kBroken) p.rd.leave();  // the rest of this file cannot be trusted
  }
}

}  // namespace kx
