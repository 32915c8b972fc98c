// Generated streams for the segmenter's tests: TS ring entries with PCRs and key frames at
// chosen media times, and the checks every segment file must pass.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/ts_fixture.h"

namespace kxrec {

using kxtest::Packet;

// A video PES start carrying the PCR of media time ms; key: a random-access IDR picture.
inline Packet video_pcr(bool key, int64_t ms) {
  Packet p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | (kxtest::kVideoPid >> 8));
  p[2] = static_cast<uint8_t>(kxtest::kVideoPid & 0xFF);
  p[3] = 0x30;
  p[4] = 7;
  p[5] = static_cast<uint8_t>(0x10 | (key ? 0x40 : 0));
  const uint64_t base = (static_cast<uint64_t>(ms) * 90) & ((uint64_t{1} << 33) - 1);
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
  p[11] = 0;
  const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0x05, 0x21, 0, 1, 0, 1,
                         0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88};
  std::memcpy(p.data() + 12, pes, sizeof pes);
  return p;
}

// An audio PES start with the PCR of ms (a stream without video carries it on audio).
inline Packet audio_pcr(int64_t ms) {
  Packet p = video_pcr(false, ms);
  p[1] = static_cast<uint8_t>(0x40 | (kxtest::kAudioPid >> 8));
  p[2] = static_cast<uint8_t>(kxtest::kAudioPid & 0xFF);
  p[5] = 0x10;
  p[15] = 0xC0;
  return p;
}

// One frame per entry, 40 ms apart: a key frame every gop_ms (with PAT and PMT ahead of it
// when tables), else a picture; the rest of the entry is continuation and audio.
struct TsStream {
  int gop_ms = 1000;
  bool tables = true;  // PAT and PMT ahead of each key frame; else only in the first entry
  bool video = true;   // false: audio only, a PAT and PMT every entry
  int64_t ms = 0;      // media time of the next entry
  int64_t shift = 0;   // added to the stamps (a jump of the source's clock)
  int frame = 0;
  int step_ms = 40;    // media time per entry

  std::vector<uint8_t> next() {
    std::vector<Packet> pkts;
    const bool key = video && ms % gop_ms == 0;
    const int64_t stamp = ms + shift;
    if (!video) {
      pkts = {kxtest::pat_packet(), kxtest::pmt_packet(), audio_pcr(stamp)};
    } else if (key && (tables || frame == 0)) {
      pkts = {kxtest::pat_packet(), kxtest::pmt_packet(), video_pcr(true, stamp)};
    } else {
      pkts = {video_pcr(key, stamp)};
    }
    while (pkts.size() < 7) pkts.push_back(kxtest::video_more());
    ms += step_ms;
    ++frame;
    return kxtest::joined(pkts);
  }
};

// What a segment file starts with: a PAT, a PMT, then (video) a random-access picture
// before any other picture. Empty when sound, else what is wrong.
inline std::string check_segment_start(const std::string& bytes, bool video = true) {
  if (bytes.size() < 3 * 188 || bytes.size() % 188 != 0) return "size " + std::to_string(bytes.size());
  auto pid = [&](std::size_t i) { return ((static_cast<uint8_t>(bytes[i * 188 + 1]) & 0x1F) << 8) | static_cast<uint8_t>(bytes[i * 188 + 2]); };
  if (pid(0) != 0) return "no PAT first";
  if (pid(1) != kxtest::kPmtPid) return "no PMT second";
  for (std::size_t i = 2; i < bytes.size() / 188; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i * 188;
    if (!(p[1] & 0x40)) continue;
    if (pid(i) != (video ? kxtest::kVideoPid : kxtest::kAudioPid)) continue;
    const bool has_af = (p[3] & 0x20) != 0;
    const bool rai = has_af && p[4] > 0 && (p[5] & 0x40);
    return !video || rai ? "" : "first picture not a key frame";
  }
  return "no picture";
}

}  // namespace kxrec
