/*
 * Reads RTMP onMetaData bodies into a StreamMeta with defaults filled in, recognises AVC and AAC
 * sequence headers, and rewrites RTMP media messages as an FLV byte stream. RtmpFlvWriter keeps
 * two pieces of state: whether the FLV header has gone out, and the PreviousTagSize owed before
 * the next tag. start() resets both, and metadata() writes the header only once. tag() writes a
 * default header first if none has gone out. media() turns an audio or video message into one tag
 * and unpacks an aggregate message into its audio and video tags.
 */
#include "rtmp/rtmp_media.h"

#include <cmath>
#include <string_view>

#include "formats/aac.h"
#include "formats/flv.h"
#include "formats/flv_meta.h"
#include "rtmp/chunk_writer.h"

namespace kx {

namespace {

constexpr int kCodecAvc = 7, kSoundAac = 10;
constexpr uint32_t kTagDataMax = 0xFFFFFF;
constexpr uint8_t kRtmpAggregate = 22;  // FLV tags in one message

// A codec given by name keeps the name and gets id -1. A numeric id of 0 is read as zero_means. If
// the codec is not given, the id stays 0 and the name stays empty. For example, a video codec
// given with id 0 and no name becomes 7.
void codec(bool given, double id, const std::string& name, int zero_means, double& out_id, std::string& out_name) {
  out_name.clear();
  out_id = 0;
  if (!given) return;
  if (!name.empty()) {
    out_name = name;
    out_id = -1;
    return;
  }
  out_id = id == 0 ? zero_means : id;
}

// Takes the first positive value. For example, width 0 with display_width 1280 gives 1280, and
// both at 0 give the fallback.
double first_of(double a, double b, double fallback) { return a > 0 ? a : (b > 0 ? b : fallback); }

}  // namespace

bool rtmp_read_metadata(const uint8_t* body, std::size_t len, StreamMeta& out) {
  FlvMetaFields f;
  if (!flv_read_metadata(body, len, f)) return false;
  StreamMeta m;
  m.width = first_of(f.width, f.display_width, 640);
  m.height = first_of(f.height, f.display_height, 480);
  m.framerate = f.framerate > 0 ? f.framerate : 25;
  codec(f.video_id, f.videocodecid, f.video_name, kCodecAvc, m.videocodecid, m.video_codec);
  codec(f.audio_id, f.audiocodecid, f.audio_name, kSoundAac, m.audiocodecid, m.audio_codec);
  m.videodatarate = f.videodatarate > 0 ? f.videodatarate : 0;
  m.audiodatarate = f.audiodatarate > 0 ? f.audiodatarate : 0;
  // A rate given for only one of two announced streams would understate the whole (a
  // publisher copying video often knows only the audio rate): then no rate is known.
  if ((m.videocodecid != 0 && m.videodatarate == 0) || (m.audiocodecid != 0 && m.audiodatarate == 0))
    m.videodatarate = m.audiodatarate = 0;
  m.audiosamplerate = f.audiosamplerate > 0 ? f.audiosamplerate : 0;
  // An explicit channel count of zero or more wins, even 0. Otherwise the stereo flag gives 2 or
  // 1, and with neither present the count is 0.
  m.audiochannels = f.audiochannels >= 0 ? f.audiochannels : (f.stereo_given ? (f.stereo ? 2 : 1) : 0);
  out = m;
  return true;
}

StreamMeta rtmp_default_metadata() {
  StreamMeta m;
  m.width = 640;
  m.height = 480;
  m.framerate = 25;
  m.videodatarate = 512;
  m.audiodatarate = 125;
  return m;
}

bool rtmp_is_avc_sequence_header(const uint8_t* body, std::size_t len) {
  // Byte 0 must be keyframe (1) in the high nibble with AVC (7) in the low nibble, which is 0x17.
  // Byte 1 must be 0, the sequence-header packet type.
  return len >= 2 && body[0] == ((1 << 4) | kCodecAvc) && body[1] == 0;
}

bool rtmp_aac_sequence_header(const uint8_t* body, std::size_t len, RtmpAacInfo& out) {
  // The high nibble of byte 0 is the sound format. Byte 1 of 0 marks a sequence header, and the
  // AudioSpecificConfig starts at byte 2.
  if (len < 4 || (body[0] >> 4) != kSoundAac || body[1] != 0) return false;
  AscFields f;
  if (!aac_asc_fields(body + 2, len - 2, f)) return false;
  out.object_type = f.object_type;
  out.freq_index = f.freq_index;
  out.channels = f.channels;
  return true;
}

void RtmpFlvWriter::start() {
  started_ = false;
  prev_size_ = 0;
}

bool RtmpFlvWriter::metadata(const StreamMeta& meta, std::vector<uint8_t>& out) {
  if (started_) return false;
  uint8_t head[kFlvHeaderCapacity];
  uint32_t next = 0;
  const int n = flv_build_header(meta, head, sizeof head, &next);
  if (n <= 0) return false;
  out.insert(out.end(), head, head + n);
  // The size the header builder reports becomes the PreviousTagSize written before the first tag.
  prev_size_ = next;
  started_ = true;
  return true;
}

void RtmpFlvWriter::tag(int type, uint32_t timestamp, const uint8_t* data, std::size_t len,
                        std::vector<uint8_t>& out) {
  // Empty tags and tags whose size does not fit 24 bits are dropped with nothing written.
  if (len == 0 || len > kTagDataMax) return;
  if (!started_) metadata(rtmp_default_metadata(), out);
  uint8_t lead[4 + kFlvTagHeaderSize];
  lead[0] = static_cast<uint8_t>(prev_size_ >> 24);
  lead[1] = static_cast<uint8_t>(prev_size_ >> 16);
  lead[2] = static_cast<uint8_t>(prev_size_ >> 8);
  lead[3] = static_cast<uint8_t>(prev_size_);
  flv_write_tag_header(lead + 4, type, static_cast<uint32_t>(len), timestamp);
  out.insert(out.end(), lead, lead + sizeof lead);
  out.insert(out.end(), data, data + len);
  // For example, 100 data bytes make the next PreviousTagSize 100 + kFlvTagHeaderSize.
  prev_size_ = static_cast<uint32_t>(len) + kFlvTagHeaderSize;
}

int RtmpFlvWriter::media(const RtmpMessage& m, std::vector<uint8_t>& out) {
  if (m.type == kRtmpAudio || m.type == kRtmpVideo) {
    if (m.length == 0 || m.length > kTagDataMax) return 0;
    tag(m.type, m.timestamp, m.body, m.length, out);
    return 1;
  }
  if (m.type != kRtmpAggregate) return 0;
  // FLV tags back to back, each followed by its PreviousTagSize; their times count from
  // the first one's, which the message's own time stands for.
  int tags = 0;
  std::size_t off = 0;
  uint32_t first = 0;
  while (off + kFlvTagHeaderSize <= m.length) {
    FlvTagHeader h;
    if (!flv_parse_tag_header(m.body + off, static_cast<int>(m.length - off), h)) break;
    const std::size_t data = off + kFlvTagHeaderSize;
    // If a tag's data would run past the end of the message, the walk stops and the tags already
    // written stay.
    if (h.data_size > m.length - data) break;
    // The message time 5000 with inner tags at 200 and 240 gives written times of 5000 and 5040.
    if (tags == 0 && off == 0) first = h.timestamp;
    if ((h.type == kFlvTagAudio || h.type == kFlvTagVideo) && h.data_size > 0) {
      tag(h.type, m.timestamp + (h.timestamp - first), m.body + data, h.data_size, out);
      ++tags;
    }
    // Steps over the trailing 4-byte PreviousTagSize. Tags of other types are skipped without
    // being counted.
    off = data + h.data_size + 4;
  }
  return tags;
}

}  // namespace kx
