// Cuts whole FLV tags out of bytes read from an FLV file in pieces: each tag's header is
// checked, its size bounded, and the PreviousTagSize behind it must match it. A file's
// start (the file header and PreviousTagSize0) is passed over when the cutter is told a
// file begins. Bounds-checked; no allocation beyond the bytes held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/flv.h"

namespace kx {

class FlvTagCutter {
 public:
  enum class Cut {
    kTag,       // a tag: header h, body (h.data_size bytes), valid until the next call
    kNeedMore,  // feed more bytes
    kBroken,    // the bytes are not FLV framing here (the reason in what())
  };
  // Tags larger than this are taken for damage, not media.
  static constexpr uint32_t kMaxTag = 8u << 20;

  // Forgets what is held; at_file_start: the next bytes start with the file header.
  void reset(bool at_file_start);
  void feed(const uint8_t* data, std::size_t len);
  Cut next(FlvTagHeader& h, const uint8_t*& body);
  const char* what() const { return what_; }
  std::size_t held() const { return buf_.size() - at_; }

 private:
  std::vector<uint8_t> buf_;
  std::size_t at_ = 0;
  bool file_start_ = false;
  const char* what_ = "";
};

// A video tag body that starts an H.264 keyframe (not a sequence header).
inline bool flv_avc_keyframe(const FlvTagHeader& h, const uint8_t* body) {
  return h.type == kFlvTagVideo && h.data_size >= 2 && body[0] == 0x17 && body[1] == 1;
}
// A sequence header: AVC (video, packet type 0) or AAC (audio, packet type 0).
inline bool flv_config_tag(const FlvTagHeader& h, const uint8_t* body) {
  if (h.data_size < 2) return false;
  if (h.type == kFlvTagVideo) return (body[0] & 0x0F) == 7 && body[1] == 0;
  if (h.type == kFlvTagAudio) return (body[0] >> 4) == 10 && body[1] == 0;
  return false;
}

}  // namespace kx
