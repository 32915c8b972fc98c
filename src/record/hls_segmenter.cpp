#include "record/hls_segmenter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/os/file.h"
#include "core/os/time.h"
#include "core/text.h"
#include "formats/flv.h"
#include "formats/h264.h"
#include "formats/ts.h"
#include "ingest/flv_splitter.h"
#include "players/flv_tag_assembler.h"
#include "players/live_flv_reader.h"
#include "players/ts_start.h"
#include "record/hls_names.h"

namespace kx {

namespace {

constexpr std::size_t kWriteBlock = std::size_t{256} << 10;  // bytes gathered per write call
constexpr int kPkt = static_cast<int>(kTsPacketSize);
constexpr uint64_t kPcrHz = 27000000;
constexpr uint64_t kPcrWrap = (uint64_t{1} << 33) * 300;
constexpr uint64_t kFlvClockWrap = uint64_t{1} << 32;
constexpr int64_t kJumpForwardMs = 5000;  // a longer step forward is a new timeline
constexpr int64_t kJumpBackMs = 1000;     // a small step back (interleaved tags) is ignored
// Key frames this late (in target durations) no longer hold a segment open.
constexpr int kLateKeyTargets = 3;
// A key frame this close before the target ends the segment: the clock read at an entry
// (its first PCR) or a tag (whole ms) runs a little apart from the pictures' own times,
// and a source whose key frames come every target duration must not get twice as long
// segments for a millisecond short.
int64_t cut_due(int target_ms) { return target_ms - std::min(target_ms / 10, 200); }

std::atomic<HlsWriteFn> g_write_fn{nullptr};

int64_t real_write(File& f, const void* data, std::size_t len) { return f.write_some(data, len); }

}  // namespace

void set_hls_write_for_tests(HlsWriteFn fn) { g_write_fn.store(fn); }

// ---------------------------------------------------------------- segment files

HlsSegmentFiles::HlsSegmentFiles(Channel_Info& ch, std::string folder) : ch_(ch), folder_(std::move(folder)) {
  buf_.reserve(kWriteBlock);
}

HlsSegmentFiles::~HlsSegmentFiles() {
  close_unlisted();
  ch_.rt.set_hls_segments(nullptr);
}

std::string HlsSegmentFiles::path_of(uint64_t seq) const {
  return folder_ + "/" + hls_segment_name(ch_.def.nChannel_No, static_cast<uint32_t>(seq % kHlsNumberWrap));
}

bool HlsSegmentFiles::open_next() {
  close_unlisted();
  ++seq_;
  if (seq_ > static_cast<uint64_t>(kHlsKeptSegments)) {
    // The list stops offering the segment before its file goes.
    const uint64_t gone = seq_ - kHlsKeptSegments;
    bool dropped = false;
    while (!done_.empty() && done_first_ <= gone) {
      drop_oldest();
      dropped = true;
    }
    if (dropped) publish();
    remove_if_present(path_of(gone));
  }
  path_ = path_of(seq_);
  open_breaks_ = next_breaks_;
  next_breaks_ = false;
  if (!file_.open(path_, File::kWriteTruncate)) {
    log_admin("Channel [%d] Open HLS File =[%s] Error\n", ch_.def.nChannel_No, escape_controls(path_).c_str());
    return false;
  }
  return true;
}

void HlsSegmentFiles::write(const uint8_t* p, std::size_t n) {
  if (!file_.is_open() || n == 0) return;
  if (buf_.size() + n > kWriteBlock) flush();
  if (n >= kWriteBlock) {
    buf_.assign(p, p + n);
    flush();
    return;
  }
  buf_.insert(buf_.end(), p, p + n);
}

// One block to the file. A short write goes on from where it stopped; a failed one (a
// full disk, an I/O error) drops the rest of the block and is logged once per run of
// failures, so the segmenter never spins on a disk that cannot take its data.
void HlsSegmentFiles::flush() {
  if (buf_.empty()) return;
  HlsWriteFn fn = g_write_fn.load();
  if (!fn) fn = real_write;
  std::size_t done = 0;
  while (file_.is_open() && done < buf_.size()) {
    const int64_t n = fn(file_, buf_.data() + done, buf_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : ENOSPC;  // nothing written and no error: treated as full
    ++write_errors_;
    if (!error_logged_) {
      log_admin("System Warning: HLS_Thread: CH [%d] HLS Filename: [%s] errno [%d]\n", ch_.def.nChannel_No,
                escape_controls(path_).c_str(), err);
    }
    error_logged_ = true;
    buf_.clear();
    return;
  }
  error_logged_ = false;
  buf_.clear();
}

void HlsSegmentFiles::finish(int64_t duration_ms) {
  if (!file_.is_open()) return;
  close_unlisted();
  if (done_.empty()) done_first_ = seq_;
  HlsSegment s;
  s.number = static_cast<uint32_t>(seq_ % kHlsNumberWrap);
  s.name = hls_segment_name(ch_.def.nChannel_No, s.number);
  s.duration_ms = std::max<int64_t>(duration_ms, 0);
  s.discontinuity = open_breaks_;
  done_.push_back(std::move(s));
  while (done_.size() > static_cast<std::size_t>(kHlsKeptSegments)) drop_oldest();
  publish();
}

void HlsSegmentFiles::drop_oldest() {
  if (done_.front().discontinuity) ++breaks_gone_;
  done_.pop_front();
  ++done_first_;
}

void HlsSegmentFiles::close_unlisted() {
  if (!file_.is_open()) return;
  flush();
  file_.close();
}

void HlsSegmentFiles::publish() {
  auto list = std::make_shared<HlsSegmentList>();
  list->segments.assign(done_.begin(), done_.end());
  list->first_sequence = done_first_;
  list->discontinuity_sequence = breaks_gone_;
  ch_.rt.set_hls_segments(std::move(list));
}

// ---------------------------------------------------------------- media time

void MediaClock::tick(uint64_t clock, uint64_t unit_hz, uint64_t wrap) {
  if (!have_) {
    have_ = true;
    last_ = clock;
    return;
  }
  int64_t d = static_cast<int64_t>((clock + wrap - last_ % wrap) % wrap);
  if (static_cast<uint64_t>(d) > wrap / 2) d -= static_cast<int64_t>(wrap);
  const int64_t hz = static_cast<int64_t>(unit_hz);
  if (d <= 0 && d >= -kJumpBackMs * hz / 1000) return;  // interleaved streams step back a little
  last_ = clock;
  if (d < 0 || d > kJumpForwardMs * hz / 1000) return;  // a new timeline: no time passes
  const uint64_t total = static_cast<uint64_t>(d) * 1000 + frac_;
  ms_ += static_cast<int64_t>(total / unit_hz);
  frac_ = total % unit_hz;
}

// ---------------------------------------------------------------- TS

void TsSegmenter::note_tables(const uint8_t* data, int len) {
  const int first = ts_sync_offset(data, len);
  if (first < 0) return;
  for (int at = first; at + kPkt <= len; at += kPkt) {
    const uint8_t* p = data + at;
    if (p[0] != kTsSync || !(p[1] & 0x40)) continue;  // only packets that start a section
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == kTsPatPid) {
      const int n = pat_pmt_pids(p, pmt_pids_, 16);
      if (n > 0) {
        n_pmt_pids_ = n;
        pat_.assign(p, p + kPkt);
      }
      continue;
    }
    for (int i = 0; i < n_pmt_pids_; ++i) {
      if (pmt_pids_[i] == pid) {
        pmt_.assign(p, p + kPkt);
        break;
      }
    }
  }
}

void TsSegmenter::take(const uint8_t* data, int len) {
  if (len <= 0) return;
  note_tables(data, len);
  files_.write(data, static_cast<std::size_t>(len));
}

int64_t TsSegmenter::duration(int64_t now_ms) const { return clock_.running() ? clock_.ms() : now_ms - opened_ms_; }

// Where the open segment may end in this entry, -1 when not here. Video: at a key frame,
// or, when key frames are far apart, at a PAT. Without video: at a PAT or any packet.
int TsSegmenter::cut_point(const uint8_t* data, int len, const EntryMeta& m, bool has_video) const {
  if (has_video && m.ra_pos >= 0) return m.ra_pos;
  const bool late = duration(last_now_ms_) >= static_cast<int64_t>(target_ms_) * kLateKeyTargets;
  if (has_video && !late) return -1;
  if (m.pat_pos >= 0) return m.pat_pos;
  return late ? ts_sync_offset(data, len) : -1;
}

// A new segment from byte at: the last PAT and PMT first, unless the bytes start with them.
bool TsSegmenter::start(const uint8_t* data, int len, int at, int64_t now_ms) {
  if (!files_.open_next()) return false;
  started_ = true;
  clock_.restart();
  opened_ms_ = now_ms;
  const bool own_pat = at + kPkt <= len && ts_is_pat(data + at) && (data[at + 1] & 0x40);
  if (!own_pat && !pat_.empty()) {
    files_.write(pat_.data(), pat_.size());
    if (!pmt_.empty()) files_.write(pmt_.data(), pmt_.size());
  }
  take(data + at, len - at);
  return true;
}

bool TsSegmenter::entry(const uint8_t* data, int len, const EntryMeta& m, bool has_video, int64_t now_ms) {
  if (m.pcr >= 0) clock_.tick(static_cast<uint64_t>(m.pcr), kPcrHz, kPcrWrap);
  last_now_ms_ = now_ms;
  if (!started_) {
    const int at = has_video ? m.ra_pos : m.pat_pos;
    if (at < 0 || at >= len) {
      note_tables(data, len);
      return true;
    }
    note_tables(data, at);
    return start(data, len, at, now_ms);
  }
  const int64_t due = has_video && m.ra_pos >= 0 ? cut_due(target_ms_) : target_ms_;
  const int cut = duration(now_ms) >= due ? cut_point(data, len, m, has_video) : -1;
  if (cut < 0 || cut >= len) {
    take(data, len);
    return true;
  }
  take(data, cut);
  files_.finish(duration(now_ms));
  return start(data, len, cut, now_ms);
}

void TsSegmenter::resync() {
  if (started_) files_.finish(duration(last_now_ms_));
  files_.mark_break();
  started_ = false;
  clock_.forget();
}

// ---------------------------------------------------------------- FLV

namespace {

bool flv_config(int type, const uint8_t* d, std::size_t n) {
  if (n < 2 || d[1] != 0) return false;
  if (type == kFlvTagVideo) return (d[0] & 0x0F) == 7;
  if (type == kFlvTagAudio) return (d[0] >> 4) == 10;
  return false;
}

}  // namespace

void FlvSegmenter::on_group(void* self, const uint8_t* data, std::size_t len) {
  static_cast<FlvSegmenter*>(self)->files_.write(data, len);
}

void FlvSegmenter::set_config(std::string avc, std::string aac) {
  avc_ = std::move(avc);
  aac_ = std::move(aac);
}

// A fresh muxer writes its tables before the first media; it knows the configurations.
void FlvSegmenter::new_muxer() {
  mux_ = std::make_unique<FlvToTs>(on_group, this);
  if (!avc_.empty()) mux_->add_tag(kFlvTagVideo, 0, reinterpret_cast<const uint8_t*>(avc_.data()), avc_.size());
  if (!aac_.empty()) mux_->add_tag(kFlvTagAudio, 0, reinterpret_cast<const uint8_t*>(aac_.data()), aac_.size());
}

bool FlvSegmenter::tag(int type, uint32_t timestamp, const uint8_t* data, std::size_t size) {
  if (type != kFlvTagVideo && type != kFlvTagAudio) return true;
  if (flv_config(type, data, size)) {
    (type == kFlvTagVideo ? avc_ : aac_).assign(reinterpret_cast<const char*>(data), size);
    if (mux_) mux_->add_tag(type, timestamp, data, size);
    return true;
  }
  const bool key = type == kFlvTagVideo && size >= 2 && data[0] == 0x17 && data[1] == 1;
  clock_.tick(timestamp, 1000, kFlvClockWrap);
  if (!started_) {
    // From a key frame; a stream without video from its first audio frame.
    if (!key && !(type == kFlvTagAudio && avc_.empty())) return true;
    new_muxer();
    if (!files_.open_next()) return false;
    started_ = true;
    clock_.restart();
  } else if (clock_.ms() >= (key ? cut_due(target_ms_) : target_ms_) &&
             (key || avc_.empty() || clock_.ms() >= static_cast<int64_t>(target_ms_) * kLateKeyTargets)) {
    // The muxer puts its PAT and PMT before every key frame; any other cut gets a fresh
    // muxer, which begins with them.
    files_.finish(clock_.ms());
    if (!files_.open_next()) return false;
    if (!key) new_muxer();
    clock_.restart();
  }
  mux_->add_tag(type, timestamp, data, size);
  return true;
}

void FlvSegmenter::resync() {
  if (started_) files_.finish(clock_.ms());
  files_.mark_break();
  started_ = false;
  clock_.forget();
}


// ---------------------------------------------------------------- following the channel

namespace {

constexpr int kInputFlv = 1, kInputTs = 2;
constexpr int kCheckMs = 200;   // the channel's state and the commands are looked at this often
constexpr int kGatherMs = 40;   // after a wake, entries are let gather: a few wakes a second
constexpr int kRetryMs = 1000;  // a start that is not possible yet is tried again after this
// Without a key frame mark in this many target durations the stream counts as one without
// video (radio, another codec) and is cut at PATs.
constexpr int kNoVideoTargets = 2;

enum Follow { kGoOn, kAgain, kEnd, kFailed };

struct Run {
  std::shared_ptr<Channel_Info> ch;
  int target_ms = 0;
  const std::function<bool()>& should_end;
  const Stop& stop;
  HlsSegmentFiles& files;
  bool sps_logged = false;
  // Where the last TS follow stopped: the same ring is followed on from there (a source
  // that reconnected into it, an outage that kept it), never read again from its start
  // point, which would list media already listed.
  RealBufferPtr last_ring;
  uint64_t last_pos = 0;
  uint32_t last_connection = 0;
};

constexpr uint64_t kNoBreak = ~uint64_t{0};

// What the channel carries: kInputTs, kInputFlv or 0 (nothing to segment). UDP, RTP and
// HLS sources carry MPEG-TS without saying it in nInput_Format.
int stream_format(const Channel_Info& ch) {
  const int format = ch.rt.nInput_Format.load();
  if (format != 0) return format == kInputTs || format == kInputFlv ? format : 0;
  int type = 0;
  {
    std::lock_guard<std::mutex> l(ch.rt.src_lock);
    type = ch.rt.src[static_cast<std::size_t>(std::clamp(ch.rt.nCurrent_URL_Index.load(), 0, 2))].type;
  }
  switch (type) {
    case kSrcRtpMulticast:
    case kSrcRtpPort:
    case kSrcUdpMulticast:
    case kSrcUdpPort:
    case kSrcHls:
      return kInputTs;
    default:
      return 0;
  }
}

// Whether the ring followed is still the one to follow; the commands are checked as well.
Follow look(Run& r, const RealBufferPtr& ring, bool flv, uint32_t connection) {
  if (r.should_end()) return kEnd;
  const ChannelRuntime& rt = r.ch->rt;
  if (rt.nChannel_Status.load() != kStatusOn || rt.connections.load() != connection) return kAgain;
  if (stream_format(*r.ch) != (flv ? kInputFlv : kInputTs)) return kAgain;
  return (flv ? rt.flv_ring() : rt.ring()) == ring ? kGoOn : kAgain;
}

// Sleeps until the reader has something to read (at most kCheckMs), then lets a few more
// entries gather so a busy channel costs a few wakes a second, not one per entry.
void wait_data(const RingReader& rd, const Stop& stop) {
  if (rd.wait(kCheckMs)) stop.sleep(kGatherMs);
}

Follow follow_ts(Run& r, const RealBufferPtr& ring, uint32_t connection) {
  TsSegmenter seg(r.files, r.target_ms);
  RingReader rd(ring);
  // Where a new connection's stream begins in the ring: the segment in progress ends
  // there and the next, listed as a discontinuity, starts at the new stream's first key
  // frame, so no segment holds media of both.
  uint64_t break_at = kNoBreak;
  if (ring == r.last_ring) {
    rd.seek(r.last_pos);  // a lap since shows at the first read
    if (connection != r.last_connection) break_at = r.ch->rt.connection_seq.load();
  } else {
    rd.seek_start_point();
  }
  r.last_ring = ring;
  auto buf = std::make_unique<uint8_t[]>(kEntryBytes);
  const int64_t began = mono_ms();
  int64_t next_look = 0;
  for (;;) {
    const int64_t now = mono_ms();
    if (now >= next_look) {
      // A new connection alone is met entry by entry below, where its stream begins.
      const Follow f = look(r, ring, false, r.ch->rt.connections.load());
      if (f != kGoOn) {
        seg.resync();
        r.last_pos = rd.position();
        r.last_connection = connection;
        return f;
      }
      next_look = now + kCheckMs;
    }
    int len = 0;
    EntryMeta m;
    switch (rd.next(buf.get(), len, &m)) {
      case RingReader::kData: {
        const uint32_t c = r.ch->rt.connections.load();
        if (c != connection) {
          connection = c;
          break_at = r.ch->rt.connection_seq.load();
        }
        if (rd.position() - 1 >= break_at) {
          seg.resync();
          break_at = kNoBreak;
        }
        const bool video = ring->random_access_end() > 0 || now - began < int64_t{r.target_ms} * kNoVideoTargets;
        if (!seg.entry(buf.get(), len, m, video, now)) return kFailed;
        break;
      }
      case RingReader::kLapped:
        log_admin("CH [%d] HLS segmenter overtaken by the input: starting again at a key frame\n",
                  r.ch->def.nChannel_No);
        seg.resync();
        break;
      case RingReader::kCaughtUp:
        wait_data(rd, r.stop);
        break;
    }
  }
}

// Tags gathered so far to the segmenter; false when the stream must be entered again at
// a key frame (a broken tag) and f says why the caller must stop (kFailed).
bool drain_tags(Run& r, FlvTagAssembler& tags, FlvSegmenter& seg, Follow& f) {
  for (;;) {
    FlvRingTag t;
    const FlvTagAssembler::Result res = tags.next(t);
    if (res == FlvTagAssembler::kNeedMore) break;
    if (res != FlvTagAssembler::kTag) {
      log_admin("CH[%d] FLV TagType Error[%d]\n", r.ch->def.nChannel_No,
                res == FlvTagAssembler::kBadType ? tags.bad_type() : 0);
      seg.resync();
      return false;
    }
    if (!seg.tag(t.type, t.timestamp, t.data, t.size)) {
      f = kFailed;
      return false;
    }
  }
  tags.compact();
  return true;
}

// Enters the tag ring at a key frame tag near the start point; false when there is none yet.
bool enter_flv(Run& r, const RealBufferPtr& ring, RingReader& rd, FlvTagAssembler& tags, bool& logged) {
  rd.seek_start_point();
  uint64_t seq = 0;
  const int n = r.ch->def.nChannel_No;
  if (!flv_find_keyframe(*ring, rd.position(), ring->oldest(), seq)) {
    if (!logged) log_admin("CH[%d] Can not Find Keyframe\n", n);
    logged = true;
    return false;
  }
  log_admin("CH[%d] Index [%d] is Video Keyframe\n", n, static_cast<int>(seq % static_cast<uint64_t>(ring->size())));
  rd.seek(seq);
  tags.reset();
  return true;
}

Follow follow_flv(Run& r, const RealBufferPtr& ring, uint32_t connection) {
  DecoderSetupPtr setup = r.ch->rt.setup();
  if (!setup || setup->avc_header.empty()) {
    if (!r.sps_logged) log_admin("CH[%d] does not have SPS Information (PPS Len=0)\n", r.ch->def.nChannel_No);
    r.sps_logged = true;
    r.stop.sleep(kRetryMs);
    return kAgain;
  }
  FlvSegmenter seg(r.files, r.target_ms);
  const std::size_t skip = setup->avc_chunk_header ? static_cast<std::size_t>(kAvcRtmpPrefix) : 0;
  seg.set_config(setup->avc_header.size() > skip ? setup->avc_header.substr(skip) : std::string(), setup->aac_config);
  RingReader rd(ring);
  FlvTagAssembler tags(kFlvTagDataMax);
  auto buf = std::make_unique<uint8_t[]>(kEntryBytes);
  bool placed = false, logged = false;
  int64_t next_look = 0;
  for (;;) {
    const int64_t now = mono_ms();
    if (now >= next_look) {
      const Follow f = look(r, ring, true, connection);
      if (f != kGoOn) {
        seg.resync();
        return f;
      }
      next_look = now + kCheckMs;
    }
    if (!placed && !(placed = enter_flv(r, ring, rd, tags, logged))) {
      r.stop.sleep(kRetryMs);
      continue;
    }
    int len = 0;
    switch (rd.next(buf.get(), len)) {
      case RingReader::kData: {
        tags.append(buf.get(), static_cast<std::size_t>(len));
        Follow f = kGoOn;
        if (!drain_tags(r, tags, seg, f)) placed = false;
        if (f == kFailed) return kFailed;
        break;
      }
      case RingReader::kLapped:
        log_admin("CH [%d] HLS segmenter overtaken by the input: starting again at a key frame\n",
                  r.ch->def.nChannel_No);
        seg.resync();
        placed = false;
        break;
      case RingReader::kCaughtUp:
        wait_data(rd, r.stop);
        break;
    }
  }
}

}  // namespace

bool hls_segment(std::shared_ptr<Channel_Info> ch, const std::string& folder, int target_seconds,
                 const std::function<bool()>& should_end, const Stop& stop) {
  HlsSegmentFiles files(*ch, folder);
  Run r{ch, std::clamp(target_seconds, 1, 86400) * 1000, should_end, stop, files, false, nullptr, 0, 0};
  Follow f = kAgain;
  while (f == kAgain && !should_end()) {
    // Waits while the input is off or its format is neither TS nor FLV.
    const int format = stream_format(*ch);
    const uint32_t connection = ch->rt.connections.load();
    RealBufferPtr ring = format == kInputTs ? ch->rt.ring() : format == kInputFlv ? ch->rt.flv_ring() : nullptr;
    if (!ring || ch->rt.nChannel_Status.load() != kStatusOn) {
      stop.sleep(kCheckMs);
      continue;
    }
    f = format == kInputTs ? follow_ts(r, ring, connection) : follow_flv(r, ring, connection);
  }
  log_admin("Channel [%d] Exit HLS File : [%s]\n", ch->def.nChannel_No, escape_controls(files.current_path()).c_str());
  return f != kFailed;
}

}  // namespace kx
