/*
 * Checks the pure parts of the multi-rate HLS transcoder: the encoder argument vector built from a
 * channel's formats and a rate, which presets get through, how a configured transcoder name
 * becomes an executable path, and the restart pacer's timing. expected_args spells out the whole
 * vector that hls_encoder_args must return, so each argument test compares complete vectors rather
 * than single options. No process is started; the resolver test only creates files in a temporary
 * folder.
 */
#include "record/hls_transcoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/os/file.h"
#include "core/os/process.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "record/hls_names.h"
#include "support/harness.h"
#include "support/paced_stream_server.h"
#include "support/proc_view.h"

namespace kx {
namespace {

using Args = std::vector<std::string>;

// Sets only the channel fields the argument builder is given here; the source URL is passed to
// hls_encoder_args separately.
ChannelDef def_of(int n, const std::string& video, const std::string& preset) {
  ChannelDef d;
  d.nChannel_No = n;
  d.nHLS_Mode = 2;
  d.video_format = video;
  d.audio_format = "aac";
  d.preset = preset;
  return d;
}

// For rate 800 this gives "-b:v 800k -bt 900k", since -bt is always the rate plus 100. The
// playlist and segment names carry both channel and rate, e.g.
// hls_archive/CH12/hls_ch_12_800.m3u8. "-segment_time 10" matches the target of 10 that every call
// in this file passes.
Args expected_args(int n, const std::string& video, int rate, bool preset) {
  const bool h265 = video == "h265";
  const std::string r = std::to_string(rate), ch = std::to_string(n);
  Args a = {"/usr/bin/ffmpeg", "-y", "-i", "http://127.0.0.1:9/live.ts", "-loglevel", "0"};
  // When kept, the preset pair sits at indices 6 and 7, right after the six fixed leading
  // arguments.
  if (preset) a.insert(a.end(), {"-preset", "ultrafast"});
  a.insert(a.end(),
           {"-bsf:v", h265 ? "hevc_mp4toannexb,dump_extra" : "h264_mp4toannexb,dump_extra",
            "-c:v", h265 ? "libx265" : "libx264", "-b:v", r + "k", "-bt",
            std::to_string(rate + 100) + "k", "-acodec", "aac", "-ar", "44100", "-ab", "128k",
            "-strict", "experimental", "-map", "0", "-f", "segment", "-segment_time", "10",
            "-segment_list_size", "6", "-segment_wrap", "12", "-segment_format", "mpegts",
            "-segment_list", "hls_archive/CH" + ch + "/hls_ch_" + ch + "_" + r + ".m3u8",
            "-segment_list_type", "m3u8", "hls_archive/CH" + ch + "/ch_" + ch + "_" + r + "_%1d.ts"});
  return a;
}

TEST(HlsTranscodeArgs, OneVectorPerFormatAndRate) {
  // "H264" counts as unknown because the format match is case-sensitive; "" and "mpeg2" are
  // unknown too.
  for (const char* video : {"h264", "h265", "mpeg2", "", "H264"}) {
    const bool known = std::string(video) == "h264" || std::string(video) == "h265";
    for (int rate : {0, 800, 1500, -5}) {
      const Args got = hls_encoder_args("/usr/bin/ffmpeg", def_of(12, video, "ultrafast"),
                                        "http://127.0.0.1:9/live.ts", rate, 10);
      // An empty vector is how the builder says there is nothing to start: an unknown format, or a
      // rate of 0 or below.
      if (!known || rate <= 0) {
        EXPECT_TRUE(got.empty()) << video << " " << rate;
      } else {
        EXPECT_EQ(got, expected_args(12, video, rate, true)) << video << " " << rate;
      }
    }
  }
}

TEST(HlsTranscodeArgs, PresetsTheEncodersDoNotKnowAreLeftOut) {
  struct Case {
    const char* preset;
    bool kept;
  };
  const Case cases[] = {{"ultrafast", true}, {"", false}, {"media", false}, {"-y", false}};
  for (const Case& c : cases) {
    ChannelDef d = def_of(12, "h264", c.preset);
    const Args got = hls_encoder_args("/usr/bin/ffmpeg", d, "http://127.0.0.1:9/live.ts", 800, 10);
    Args want = expected_args(12, "h264", 800, c.kept);
    // Index 7 is the preset's value slot, after "-preset" at index 6.
    if (c.kept) want[7] = c.preset;
    EXPECT_EQ(got, want) << c.preset;
  }
  // An empty audio format is the catalogue's default.
  ChannelDef d = def_of(12, "h264", "ultrafast");
  d.audio_format.clear();
  EXPECT_EQ(hls_encoder_args("/usr/bin/ffmpeg", d, "http://127.0.0.1:9/live.ts", 800, 10),
            expected_args(12, "h264", 800, true));
}

TEST(HlsTranscodeArgs, TranscoderPathResolvesToAnExecutableFile) {
  kxt::TempDir dir;
  make_dir(dir / "bin");
  make_dir(dir / "tools");
  kxt::spit(dir / "bin/ffmpeg", "#!/bin/sh\n");
  set_file_mode(dir / "bin/ffmpeg", 0755);
  kxt::spit(dir / "tools/enc.exe", "#!/bin/sh\n");
  set_file_mode(dir / "tools/enc.exe", 0755);
  kxt::spit(dir / "bin/data", "not a program\n");
  set_file_mode(dir / "bin/data", 0644);
  // The missing folder comes first on PATH, so the lookup has to move past it to reach bin.
  const std::string path = "/nonexistent:" + dir / "bin";
  struct Case {
    const char* configured;
    std::string want;
  };
  const Case cases[] = {
      {"ffmpeg.exe", dir / "bin/ffmpeg"},  // the Windows default finds the Linux program
      {"ffmpeg", dir / "bin/ffmpeg"},
      {"bin/ffmpeg", dir.path() + "/bin/ffmpeg"},  // relative to the working folder
      {"bin/ffmpeg.exe", dir.path() + "/bin/ffmpeg"},
      {"tools/enc.exe", dir.path() + "/tools/enc.exe"},  // a real .exe is taken as it is
      {"data", ""},                                      // not executable
      {"bin", ""},                                       // a folder
      {"tools/.exe", ""},
      {"kx-no-such-encoder", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hls_resolve_transcoder(c.configured, dir.path(), path), c.want) << c.configured;
  const std::string abs = dir / "bin/ffmpeg";
  // An absolute path comes back unchanged, whatever the working folder, and even with an empty
  // PATH.
  EXPECT_EQ(hls_resolve_transcoder(abs, "/elsewhere", ""), abs);
}

TEST(HlsTranscodeArgs, PacerAllowsOneStartPerGap) {
  // A start is due once at least the gap has passed since the last one. After started(5) with a
  // 10000 ms gap, 10004 is still too early and 10005 is due.
  RestartPacer p(10000);
  EXPECT_TRUE(p.due(5));  // the first start waits for nothing
  p.started(5);
  const struct {
    int64_t at;
    bool due;
  } steps[] = {{5, false}, {6000, false}, {10004, false}, {10005, true}, {99999, true}};
  for (const auto& s : steps) EXPECT_EQ(p.due(s.at), s.due) << s.at;
  p.started(10005);
  EXPECT_FALSE(p.due(20004));
  EXPECT_TRUE(p.due(20005));
}

}  // namespace
}  // namespace kx
