// The FLV tag cutter of time-shift players over arbitrary recordings fed in arbitrary
// pieces: no read outside what was fed, and every tag handed out lies inside it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "players/flv_tag_cutter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::vector<uint8_t> in(data + 1, data + size);
  kx::FlvTagCutter cut;
  cut.reset((data[0] & 0x80) != 0);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = in.size() - at < piece ? in.size() - at : piece;
    std::vector<uint8_t> part(in.begin() + static_cast<std::ptrdiff_t>(at),
                              in.begin() + static_cast<std::ptrdiff_t>(at + n));  // exact size
    cut.feed(part.data(), part.size());
    kx::FlvTagHeader h;
    const uint8_t* body = nullptr;
    kx::FlvTagCutter::Cut c;
    while ((c = cut.next(h, body)) == kx::FlvTagCutter::Cut::kTag) {
      if (h.data_size > kx::FlvTagCutter::kMaxTag) std::abort();
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < h.data_size; ++i) sum = static_cast<uint8_t>(sum + body[i]);
      (void)kx::flv_avc_keyframe(h, body);
      (void)kx::flv_config_tag(h, body);
    }
    if (c == kx::FlvTagCutter::Cut::kBroken) return 0;
  }
  return 0;
}
