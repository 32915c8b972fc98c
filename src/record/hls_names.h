// Where HLS files live, shared by the segmenter and transcoder that write them and the
// HTTP answers that list and serve them. All paths are relative to the working folder.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace kx {

inline constexpr const char* kHlsArchive = "hls_archive";

// "hls_archive/CH<n>"
inline std::string hls_channel_folder(int channel_no) {
  return std::string(kHlsArchive) + "/CH" + std::to_string(channel_no);
}

// A single-rate segment: "ch_<n>_hls_<number, six digits>.ts".
inline std::string hls_segment_name(int channel_no, uint32_t number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "ch_%d_hls_%06u.ts", channel_no, number % 1000000u);
  return buf;
}

// A transcoder's per-rate playlist: "hls_ch_<n>_<rate>.m3u8".
inline std::string hls_rate_playlist_name(int channel_no, int rate_kbit) {
  return "hls_ch_" + std::to_string(channel_no) + "_" + std::to_string(rate_kbit) + ".m3u8";
}

}  // namespace kx
