/*
 * Splits an incoming FLV byte stream into whole, checked tags for one channel connection and
 * keeps, per connection, the file header, first script tag and AVC/AAC configuration that setup()
 * turns into a DecoderSetup. feed() buffers the bytes, finds each tag by checking both its header
 * and the PreviousTagSize that must follow it, and resynchronises after damage by dropping bytes
 * or jumping to a later tag that checks out. handle_tag() routes each tag: media tags go through
 * store(), which rewrites their PreviousTagSize into one chain and hands them to the sink in
 * slots; configuration and script tags are captured. start_connection() must run before each new
 * connection's bytes; version_ rises whenever captured state changes.
 */
#include "ingest/flv_splitter.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "formats/aac.h"
#include "formats/flv.h"
#include "formats/flv_meta.h"
#include "formats/h264.h"

namespace kx {

namespace {

constexpr std::size_t kPrevSize = 4;
constexpr std::size_t kTagLead = kPrevSize + kFlvTagHeaderSize;  // 15
constexpr std::size_t kPendingMax = 64;  // undecided candidates remembered while looking ahead
constexpr int kWarningsPerConnection = 20;  // a broken source must not flood the log
// SoundFormat and CodecID values that decide which tags are kept as AAC or AVC.
constexpr int kSoundAac = 10, kCodecAvc = 7;

// Big-endian readers and writer for the 24- and 32-bit fields of FLV tags.
uint32_t get24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | get24(p + 1); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Resets the parse to expect a file header. stored_any_, last_stored_size_ and stats_ are left
// alone, so the stored tag chain and the counters go on across connections.
void FlvSplitter::start_connection() {
  header_phase_ = true;
  in_sync_ = true;
  buf_.clear();
  pos_ = 0;
  pending_.clear();
  scan_ = 0;
  file_header_.clear();
  have_script_ = have_avc_ = have_aac_ = false;
  script_tag_.clear();
  avc_header_.clear();
  avc_size_ = 0;
  aac_data_.clear();
  aac_channels_ = aac_freq_index_ = 0;
  video_codec_.clear();
  width_ = height_ = framerate_ = audio_channels_ = audio_samplerate_ = 0;
  duration_ = videodatarate_ = audiodatarate_ = 0;
  warnings_ = 0;
  ++version_;
}

// Post-increment: the first kWarningsPerConnection calls after start_connection() return true,
// later ones false.
bool FlvSplitter::warn_allowed() {
  if (!logging_) return false;
  return warnings_++ < kWarningsPerConnection;
}

void FlvSplitter::drop_byte() {
  in_sync_ = false;
  ++pos_;
  ++stats_.dropped_bytes;
}

// Checks a tag at q (PreviousTagSize first): 1 valid, 0 invalid, -1 not enough bytes to decide. A
// tag with 100 data bytes needs q + 119 bytes in the buffer, and its trailing PreviousTagSize must
// read 111.
int FlvSplitter::verify(std::size_t q) const {
  const std::size_t end = buf_.size();
  if (q + kTagLead > end) return -1;
  const uint8_t* h = buf_.data() + q + kPrevSize;
  const uint32_t size = get24(h + 1);
  // Reserved bits set, a non-zero StreamID or an oversized data length reject the candidate at
  // once.
  if ((h[0] & 0xC0) != 0 || get24(h + 8) != 0 || size > kFlvTagDataMax) return 0;
  const std::size_t total = kTagLead + size;
  if (q + total + kPrevSize > end) return -1;
  return get32(buf_.data() + q + total) == size + kFlvTagHeaderSize ? 1 : 0;
}

// Looks past pos_ for the first position that verifies, returning npos when none does yet. scan_
// keeps the search from repeating positions already judged invalid, and pending_ holds those that
// lacked bytes.
std::size_t FlvSplitter::find_verified() {
  // Candidates that could not be decided before, in order, then the positions not yet seen.
  std::size_t keep = 0;
  std::size_t found = std::string::npos;
  for (std::size_t p : pending_) {
    if (p <= pos_) continue;
    // After a match, the remaining candidates are not checked but stay pending, keeping their
    // order.
    const int r = found == std::string::npos ? verify(p) : -1;
    if (r == 1) found = p;
    else if (r == -1) pending_[keep++] = p;
  }
  pending_.resize(keep);
  if (found != std::string::npos) return found;
  std::size_t q = scan_ > pos_ ? scan_ : pos_ + 1;
  for (; q + kTagLead <= buf_.size(); ++q) {
    const int r = verify(q);
    if (r == 1) {
      scan_ = q + 1;
      return q;
    }
    // Beyond kPendingMax undecided candidates, later ones are not revisited once more bytes
    // arrive.
    if (r == -1 && pending_.size() < kPendingMax) pending_.push_back(q);
  }
  scan_ = q;
  return std::string::npos;
}

// A null or empty input only parses what is already buffered.
void FlvSplitter::feed(const uint8_t* p, std::size_t len, FlvSlotSink sink, void* user) {
  if (p && len > 0) {
    // Consumed bytes go once they are at least as many as those kept: linear overall.
    if (pos_ > 0 && pos_ >= buf_.size() - pos_) {
      // Example: pos_ 6000 of 10000 buffered bytes drops the 6000 consumed ones; pending_ and
      // scan_ shift down with them.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      for (std::size_t& q : pending_) q = q > pos_ ? q - pos_ : 0;
      scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
      pos_ = 0;
    }
    buf_.insert(buf_.end(), p, p + len);
    stats_.fed += len;
  }
  for (;;) {
    const std::size_t avail = buf_.size() - pos_;
    uint8_t* t = buf_.data() + pos_;
    if (header_phase_) {
      if (avail < static_cast<std::size_t>(kFlvFileHeaderSize)) return;
      FlvFileHeader fh;
      // Without the signature the stream is taken as bare tags; in_sync_ false makes the first
      // verified tag count as a resync.
      if (t[0] != 'F' || t[1] != 'L' || t[2] != 'V') {
        header_phase_ = false;  // no file header: look for the first tag
        in_sync_ = false;
        continue;
      }
      // A header that parses is skipped up to its data offset, otherwise just its 9 bytes.
      const std::size_t skip = flv_parse_file_header(t, static_cast<int>(avail), fh) ? fh.data_offset
                                                                                    : kFlvFileHeaderSize;
      if (avail < skip) return;
      file_header_.assign(reinterpret_cast<const char*>(t), kFlvFileHeaderSize);
      // Kept in the plain form: the tags follow the 9 bytes at once.
      file_header_[5] = file_header_[6] = file_header_[7] = 0;
      // DataOffset field set to 9, matching the header as kept.
      file_header_[8] = static_cast<char>(kFlvFileHeaderSize);
      pos_ += skip;
      header_phase_ = false;
      ++version_;
      continue;
    }
    // PreviousTagSize, tag header, data, and the PreviousTagSize that must follow.
    const int r = verify(pos_);
    // A candidate that fails is given up one byte at a time.
    if (r == 0) {
      drop_byte();
      continue;
    }
    if (r < 0) {
      // Not all here yet. A size field that lies would hold everything up to the size it
      // names, so a later tag that checks out already wins.
      const std::size_t q = avail < kTagLead ? std::string::npos : find_verified();
      // Nothing later verifies yet: wait for more bytes. Otherwise the bytes up to the verified
      // tag are counted as dropped.
      if (q == std::string::npos) return;
      stats_.dropped_bytes += q - pos_;
      pos_ = q;
      in_sync_ = false;
      continue;
    }
    // Counts each return to a valid tag after any dropped or skipped bytes.
    if (!in_sync_) {
      in_sync_ = true;
      ++stats_.resyncs;
    }
    const std::size_t total = kTagLead + get24(t + kPrevSize + 1);
    ++stats_.tags;
    handle_tag(t, total, sink, user);
    pos_ += total;  // the trailing PreviousTagSize leads the next tag
    // Candidates and scan position belonged to the search before this tag; the next search starts
    // afresh.
    pending_.clear();
    scan_ = 0;
  }
}

// The tag at t spans total bytes including its leading PreviousTagSize; total - 15 is the data
// length.
void FlvSplitter::handle_tag(uint8_t* t, std::size_t total, FlvSlotSink sink, void* user) {
  const uint8_t* h = t + kPrevSize;
  const uint8_t* data = t + kTagLead;
  const uint32_t size = static_cast<uint32_t>(total - kTagLead);
  const int type = h[0] & 0x1F;
  if (h[0] & 0x20) {  // filtered (encrypted): nothing a player can use
    skip_tag();
    return;
  }
  switch (type) {
    case kFlvTagAudio: {
      if (size < 1) return skip_tag();
      // Audio other than AAC is stored untouched; AAC sequence headers (packet type 0) are
      // captured, raw AAC (1) stored.
      if ((data[0] >> 4) != kSoundAac) return store(t, total, false, sink, user);
      if (size < 2) return skip_tag();
      if (data[1] == 0) return capture_aac(data, size);
      if (data[1] == 1) return store(t, total, false, sink, user);
      if (warn_allowed()) log_admin("Warning: FLV Audio Type [%x] Undefined\n", data[1]);
      return skip_tag();
    }
    case kFlvTagVideo: {
      if (size < 2) return skip_tag();
      const int codec = data[0] & 0x0F;
      if (codec != kCodecAvc) {
        if (warn_allowed()) log_admin("Warning: CH [%d] FLV Video [0x%x] is not AVC format(0x07)\n", ch_, codec);
        return skip_tag();
      }
      if (data[1] == 0) return capture_avc(data, size);
      if (data[1] != 1) {
        if (warn_allowed()) log_admin("Warning: FLV Video Type [0x%x] Undefined\n", data[1]);
        return skip_tag();
      }
      const int frame = data[0] >> 4;
      if (frame != 1 && frame != 2) {
        if (warn_allowed()) log_admin("Warning: FLV Video Key Frame [0x%x] Undefined\n", data[0]);
        return skip_tag();
      }
      // Only frame type 1 (keyframe) marks a keyframe; type 2 is stored as an inter frame.
      return store(t, total, frame == 1, sink, user);
    }
    case kFlvTagScript:
      // Only the first one is kept (for the FLV header); none goes to the slots.
      if (!have_script_) capture_script(h, total - kPrevSize);
      return;
    default:
      if (warn_allowed()) log_admin("Warning: FLV Tag Type Undefined\n");
      return skip_tag();
  }
}

// Overwrites the tag's leading PreviousTagSize in the buffer so it names the previously stored tag
// (0 for the first ever), since skipped tags would break the chain.
void FlvSplitter::store(uint8_t* t, std::size_t total, bool keyframe, FlvSlotSink sink, void* user) {
  // The stored tags form one chain: each PreviousTagSize names the stored tag before it.
  put32(t, stored_any_ ? last_stored_size_ + kFlvTagHeaderSize : 0);
  last_stored_size_ = static_cast<uint32_t>(total - kTagLead);
  stored_any_ = true;
  ++stats_.stored_tags;
  std::size_t off = 0;
  // A tag larger than kFlvSlotBytes goes out in several slots; only the first carries the keyframe
  // mark.
  while (off < total) {
    const std::size_t n = total - off < static_cast<std::size_t>(kFlvSlotBytes) ? total - off
                                                                                : static_cast<std::size_t>(kFlvSlotBytes);
    ++stats_.slots;
    if (sink) sink(user, t + off, static_cast<int>(n), keyframe && off == 0);
    off += n;
  }
}

// tag starts at the tag header; len covers header and data, so script_tag_.size() is data length +
// 11.
void FlvSplitter::capture_script(const uint8_t* tag, std::size_t len) {
  have_script_ = true;
  script_tag_.assign(reinterpret_cast<const char*>(tag), len);
  ++version_;
  FlvMetaFields f;
  // Fields the metadata left negative keep their earlier values; audiochannels falls back to the
  // stereo flag.
  if (!flv_read_metadata(tag + kFlvTagHeaderSize, len - kFlvTagHeaderSize, f)) return;
  if (f.width >= 0) width_ = f.width;
  if (f.height >= 0) height_ = f.height;
  if (f.framerate >= 0) framerate_ = f.framerate;
  if (f.videodatarate >= 0) videodatarate_ = f.videodatarate;
  if (f.audiodatarate >= 0) audiodatarate_ = f.audiodatarate;
  if (f.audiosamplerate >= 0) audio_samplerate_ = f.audiosamplerate;
  if (f.duration >= 0) duration_ = f.duration;
  if (f.audiochannels >= 0) audio_channels_ = f.audiochannels;
  else if (f.stereo_given) audio_channels_ = f.stereo ? 2 : 1;
  if (f.video_id) {
    video_codec_ = f.video_is_name ? f.video_name
                   : f.videocodecid == kCodecAvc ? "avc1"
                                                 : std::to_string(static_cast<int>(f.videocodecid));
  }
}

// Only the first AAC sequence header of a connection is considered, even when it is rejected for
// size.
void FlvSplitter::capture_aac(const uint8_t* data, uint32_t size) {
  if (have_aac_) return;  // once per connection
  have_aac_ = true;
  if (size > static_cast<uint32_t>(kFlvAacConfigMax) || size < 4) {
    ++stats_.skipped_tags;
    return;
  }
  aac_data_.assign(reinterpret_cast<const char*>(data), size);
  // AudioSpecificConfig: object type (5 bits, 31 escapes to 6 more), sampling-frequency
  // index (4 bits, 15 is followed by 24 bits of rate), channel configuration (4 bits).
  AscFields f;
  // The config starts after the two-byte audio tag lead. A partial parse keeps the frequency index
  // but sets channels to 0.
  const bool whole = aac_asc_fields(data + 2, size - 2, f);
  aac_freq_index_ = f.freq_index;
  aac_channels_ = whole ? f.channels : 0;
  ++version_;
}

// Only the first AVC sequence header counts; one that avc_config_from_flv_tag rejects still blocks
// later ones.
void FlvSplitter::capture_avc(const uint8_t* data, uint32_t size) {
  if (have_avc_) return;  // once per connection
  have_avc_ = true;
  AvcConfig cfg;
  if (!avc_config_from_flv_tag(data, static_cast<int>(size), cfg)) {
    ++stats_.skipped_tags;
    return;
  }
  avc_header_.assign(reinterpret_cast<const char*>(cfg.header), static_cast<std::size_t>(cfg.len));
  avc_size_ = size;
  ++version_;
}

// flv_header is the 9-byte header, a zero PreviousTagSize0, then the first script tag when one was
// seen.
DecoderSetup FlvSplitter::setup() const {
  DecoderSetup s;
  if (!file_header_.empty()) {
    s.flv_header = file_header_;
    if (have_script_) {
      s.flv_header.append(4, '\0');  // PreviousTagSize0
      s.flv_header += script_tag_;
    }
  }
  if (!avc_header_.empty()) {
    s.avc_header = avc_header_;
    s.avc_chunk_header = true;
    uint8_t prefix[kPrevSize + kFlvTagHeaderSize];
    // The AVC tag follows the script tag in flv_header, so its PreviousTagSize is the script tag's
    // length (header included), or 0 without one.
    put32(prefix, have_script_ ? static_cast<uint32_t>(script_tag_.size()) : 0);
    flv_write_tag_header(prefix + kPrevSize, kFlvTagVideo, avc_size_, 0);
    s.video_tag_prefix.assign(reinterpret_cast<const char*>(prefix), sizeof prefix);
  }
  if (!aac_data_.empty()) {
    s.aac_config = aac_data_;
    s.aac_channels = aac_channels_;
    s.aac_freq_index = aac_freq_index_;
  }
  s.video_codec = video_codec_;
  s.width = width_;
  s.height = height_;
  s.framerate = framerate_;
  s.audio_channels = audio_channels_;
  s.audio_samplerate = audio_samplerate_;
  s.duration = duration_;
  s.datarate = videodatarate_ + audiodatarate_;
  return s;
}

// Sum of the metadata data rates; values below 1 or from 1e7 up give 0.
int FlvSplitter::meta_kbps() const {
  const double r = videodatarate_ + audiodatarate_;
  return r >= 1 && r < 1e7 ? static_cast<int>(r) : 0;
}

// Example: kbps 2000, tolerance 0.2, not estimated: 0.8 * 1452 * 4000 / 2000 = 2323 ms.
// Non-positive results give 0, and the result is capped at 60000.
int flv_sleep_time_ms(int kbps, double tolerance, bool estimated) {
  if (kbps <= 0 || !std::isfinite(tolerance)) return 0;
  const double ms = (1.0 - tolerance) * 1452.0 * (estimated ? 3500.0 : 4000.0) / kbps;
  if (!(ms > 0)) return 0;
  return ms > 60000.0 ? 60000 : static_cast<int>(ms);
}

}  // namespace kx
