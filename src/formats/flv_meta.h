// The onMetaData script data of FLV files and RTMP publishers, read as found: every
// property that was present, nothing made up. What a missing value means is up to the
// reader's caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

struct FlvMetaFields {
  // Numbers: -1 when absent (a present value is never negative, see flv_meta_number).
  double width = -1, height = -1, display_width = -1, display_height = -1, framerate = -1, duration = -1;
  double videodatarate = -1, audiodatarate = -1, audiosamplerate = -1, audiochannels = -1;
  // A codec id given as a number or as a name (the last one given counts).
  bool video_id = false, video_is_name = false;
  double videocodecid = 0;
  std::string video_name;
  bool audio_id = false, audio_is_name = false;
  double audiocodecid = 0;
  std::string audio_name;
  bool stereo_given = false, stereo = false;
};

// Codec names are cut to this length.
constexpr std::size_t kFlvMetaNameMax = 63;

// Reads script data that is "onMetaData" (or "@setDataFrame" then "onMetaData") followed by
// an object or ECMA array. At most 256 properties are looked at. False when the data is
// something else; properties read before a malformed one are kept.
bool flv_read_metadata(const uint8_t* body, std::size_t len, FlvMetaFields& out);

}  // namespace kx
