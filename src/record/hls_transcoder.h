// Multi-rate HLS: up to three encoder processes (mobile, SD, HD) per channel, each reading
// the channel's source and writing its own playlist and segments into the channel's HLS
// folder.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ingest/channel_info.h"

namespace kx {

// Runs the channel's encoders until should_end answers true (checked at least every
// second), restarting any that exits, then stops and reaps them all. The caller has
// prepared the channel's folder.
void hls_transcode(Channel_Info& ch, const std::function<bool()>& should_end);

// The encoder's argument vector for one rate: program, source URL, the channel's formats
// and preset, a "-f segment" output of segment_seconds into the channel folder. Empty when
// the rate is not above 0 or the video format is neither h264 nor h265. A preset the
// encoders do not know is left out (they then use their own default).
std::vector<std::string> hls_encoder_args(const std::string& program, const ChannelDef& def,
                                          const std::string& source, int rate_kbit,
                                          int segment_seconds);

// The program transcoder_path names, as a path spawn can start: a name with '/' is taken
// from work_dir when relative, one without is looked up in path_list (PATH form); a
// ".exe" name that is not found falls back to the same name without it (the Windows
// default "ffmpeg.exe" finds "ffmpeg"). Only an executable regular file is accepted;
// empty when there is none.
std::string hls_resolve_transcoder(const std::string& configured, const std::string& work_dir,
                                   const std::string& path_list);

// At most one encoder start per gap: a start is due at once the first time, then gap_ms
// after the previous start.
class RestartPacer {
 public:
  explicit RestartPacer(int64_t gap_ms) : gap_ms_(gap_ms) {}
  bool due(int64_t now_ms) const { return !started_ || now_ms - last_ms_ >= gap_ms_; }
  void started(int64_t now_ms) {
    started_ = true;
    last_ms_ = now_ms;
  }

 private:
  int64_t gap_ms_;
  bool started_ = false;
  int64_t last_ms_ = 0;
};

// The least time between two starts of one encoder: 10 s. Tests shorten it.
int64_t hls_restart_gap_ms();
void hls_set_restart_gap_ms(int64_t gap_ms);

}  // namespace kx
