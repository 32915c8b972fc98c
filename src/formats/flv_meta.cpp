/*
 * Fills FlvMetaFields from onMetaData script data: flv_read_metadata checks the leading name or
 * names, opens the object or ECMA array with an Amf0Reader, then hands each number property to
 * take_number and each string to take_string, and reads the stereo boolean itself. Every number
 * passes through flv_meta_number, so a negative, infinite or huge value is stored as 0.
 */
#include "formats/flv_meta.h"

#include <string_view>

#include "formats/amf0.h"
#include "formats/flv.h"

namespace kx {

namespace {

// Bounds the properties one call looks at, however many the array claims.
constexpr int kMetaKeysMax = 256;

void take_number(FlvMetaFields& f, std::string_view key, double v) {
  v = flv_meta_number(v);
  if (key == "width") f.width = v;
  else if (key == "height") f.height = v;
  else if (key == "displayWidth") f.display_width = v;
  else if (key == "displayHeight") f.display_height = v;
  else if (key == "framerate") f.framerate = v;
  else if (key == "duration") f.duration = v;
  else if (key == "videodatarate") f.videodatarate = v;
  else if (key == "audiodatarate") f.audiodatarate = v;
  else if (key == "audiosamplerate") f.audiosamplerate = v;
  else if (key == "audiochannels") f.audiochannels = v;
  else if (key == "videocodecid") {
    // A numeric id clears any earlier name, so whichever form comes last counts.
    f.video_id = true;
    f.video_is_name = false;
    f.videocodecid = v;
    f.video_name.clear();
  } else if (key == "audiocodecid") {
    f.audio_id = true;
    f.audio_is_name = false;
    f.audiocodecid = v;
    f.audio_name.clear();
  }
}

void take_string(FlvMetaFields& f, std::string_view key, std::string_view s) {
  // Names longer than kFlvMetaNameMax are cut: a 70-byte name keeps its first 63 bytes.
  s = s.substr(0, kFlvMetaNameMax);
  if (key == "videocodecid") {
    f.video_id = f.video_is_name = true;
    f.video_name = std::string(s);
  } else if (key == "audiocodecid") {
    f.audio_id = f.audio_is_name = true;
    f.audio_name = std::string(s);
  }
}

}  // namespace

bool flv_read_metadata(const uint8_t* body, std::size_t len, FlvMetaFields& f) {
  // The reader takes an int length, so longer bodies are clamped to 2^31-1 bytes.
  Amf0Reader r(body, len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len));
  std::string_view name;
  if (!r.read_string(name)) return false;
  if (name == "@setDataFrame" && !r.read_string(name)) return false;
  if (name != "onMetaData") return false;
  uint32_t count = 0;
  if (r.peek_marker() == kAmf0Object) {
    if (!r.begin_object()) return false;
  } else if (!r.begin_ecma_array(count)) {
    return false;
  }
  // A failed read ends the loop, yet the call still returns true and keeps the properties read
  // before it.
  for (int i = 0; i < kMetaKeysMax; ++i) {
    std::string_view key;
    if (r.next_key(key) != 1) break;
    const int marker = r.peek_marker();
    if (marker == kAmf0Number) {
      double v = 0;
      if (!r.read_number(v)) break;
      take_number(f, key, v);
    } else if (marker == kAmf0String) {
      std::string_view s;
      if (!r.read_string(s)) break;
      take_string(f, key, s);
    } else if (marker == kAmf0Boolean) {
      bool b = false;
      if (!r.read_boolean(b)) break;
      if (key == "stereo") {
        f.stereo_given = true;
        f.stereo = b;
      }
    } else if (!r.skip_value()) {
      break;
    }
  }
  return true;
}

}  // namespace kx
