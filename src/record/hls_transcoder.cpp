/*
 * Runs multi-rate HLS for one channel by supervising external encoder processes, one per positive
 * rate. hls_transcode polls every 200 ms. Each Encoder that has ended is noted, and one that is
 * not live is started again once its RestartPacer allows. start_encoder resolves transcoder_path
 * against the PATH of the process's own environment, then spawns the arguments from
 * hls_encoder_args. When should_end answers true, stop_encoders signals every live encoder first
 * and then waits on each with a 3 s grace. A failed start is logged once until a start succeeds.
 */
#include "record/hls_transcoder.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/os/process.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "core/text.h"
#include "record/hls_names.h"

namespace kx {

namespace {

constexpr int kListSize = 6;
constexpr int kWrap = 12;  // twice the list size: a listed segment is never overwritten
constexpr int64_t kPollMs = 200;
constexpr int64_t kStopGraceMs = 3000;

// Read as each Encoder is built, so a change affects only encoders created afterwards.
std::atomic<int64_t> g_restart_gap_ms{10000};

// The presets libx264 and libx265 both know.
bool known_preset(const std::string& p) {
  static const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",
                                         "fast",      "medium",    "slow",     "slower",
                                         "veryslow",  "placebo"};
  for (const char* k : kPresets)
    if (p == k) return true;
  return false;
}

bool has_suffix(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The executable file a name stands for, without the ".exe" fallback.
std::string find_program(const std::string& name, const std::string& work_dir,
                         const std::string& path_list) {
  // A name with '/' is one path: absolute as given, relative from work_dir, or as given when
  // work_dir is empty.
  if (name.find('/') != std::string::npos) {
    const std::string p = name[0] == '/' || work_dir.empty() ? name : work_dir + "/" + name;
    return executable_file(p) ? p : std::string();
  }
  std::size_t start = 0;
  // Splits path_list at ':'. An empty element means '.', which then joins work_dir. Example:
  // "/usr/bin:" tries "/usr/bin", then "." for the trailing empty element; an empty path_list
  // tries "." once. The loop ends when start passes size(), or after 1000 elements.
  for (int i = 0; i < 1000 && start <= path_list.size(); ++i) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = end > start ? path_list.substr(start, end - start) : std::string(".");
    // dir is never empty here, so dir[0] is always readable.
    if (dir[0] != '/' && !work_dir.empty()) dir = work_dir + "/" + dir;
    const std::string p = dir + "/" + name;
    if (executable_file(p)) return p;
    start = end + 1;
  }
  return {};
}

std::string env_value(const std::vector<std::string>& env, const char* name) {
  const std::size_t n = std::strlen(name);
  for (const std::string& e : env)
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.substr(n + 1);
  return {};
}

// The source the channel's input uses now, else its first.
std::string channel_source(const Channel_Info& ch) {
  const int count = ch.def.nURL_Count;
  int at = ch.rt.nCurrent_URL_Index.load();
  // An index outside [0, count) or beyond kChannelSources falls back to source 0; with nURL_Count
  // 0 this still reads src[0].
  if (at < 0 || at >= count || at >= kChannelSources) at = 0;
  return ch.def.src[static_cast<std::size_t>(at)];
}

struct Encoder {
  Encoder(const char* l, int r) : label(l), rate(r) {}
  const char* label;  // "Mobile", "SD", "HD"
  int rate = 0;
  Process proc;
  RestartPacer pacer{hls_restart_gap_ms()};
  bool live = false;         // started and not yet seen to end
  bool fail_logged = false;  // the last start failed and said so
};

struct Run {
  int channel = 0;
  std::string source;
  int segment_seconds = 10;
  std::vector<std::string> env;
  std::string configured;  // transcoder_path as set
};

void start_encoder(Run& run, const Channel_Info& ch, Encoder& e, int64_t now) {
  // Marked before the spawn, so a failed start also waits the full gap before the next try.
  e.pacer.started(now);
  const std::string program =
      hls_resolve_transcoder(run.configured, g_work_dir, env_value(run.env, "PATH"));
  // ENOENT stands when no program is found; otherwise errno from the failed spawn is reported.
  int err = ENOENT;
  if (!program.empty()) {
    const std::vector<std::string> argv =
        hls_encoder_args(program, ch.def, run.source, e.rate, run.segment_seconds);
    const int flags = Process::kNullStdio | Process::kNewGroup | Process::kDieWithParent;
    // Only a spawn result of 1 counts as started; any other result falls through to the failure
    // log.
    if (e.proc.spawn(argv, run.env, g_work_dir, flags) == 1) {
      e.live = true;
      e.fail_logged = false;
      log_admin("CH[%d], %s ProcessID=[%d]\n", run.channel, e.label, e.proc.pid());
      return;
    }
    err = errno;
  }
  if (e.fail_logged) return;  // said once until a start succeeds
  e.fail_logged = true;
  log_admin("System Error: CH[%d], %s encoder [%s] did not start: %s\n", run.channel, e.label,
            escape_controls(run.configured).c_str(),
            program.empty() ? "no such executable file" : std::strerror(err));
  log_admin("CH[%d], ErrorCode=[%d]\n", run.channel, err);
}

// Notes an encoder that ended by itself; it is started again when its pacer allows.
void check_encoder(Run& run, Encoder& e) {
  // Only a live encoder whose process no longer runs is handled. wait(0, &code) collects it with a
  // zero wait, and code stays -1 if nothing is reported.
  if (!e.live || e.proc.running()) return;
  e.live = false;
  int code = -1;
  e.proc.wait(0, &code);
  log_admin("System Warning: CH[%d], %s encoder ProcessID=[%d] ended, exit code [%d]\n",
            run.channel, e.label, e.proc.pid(), code);
}

void stop_encoders(Run& run, Encoder* enc, int count) {
  // Logs the Mobile pid, or 0 when Mobile is not live.
  log_admin("CH[%d], Mobile ProcessID=[%d]\n", run.channel, enc[0].live ? enc[0].proc.pid() : 0);
  for (int i = 0; i < count; ++i)
    if (enc[i].live) enc[i].proc.terminate();  // all at once, then wait for each
  for (int i = 0; i < count; ++i) {
    // Encoders never spawned are skipped; one that ended but has a pid is still passed to stop.
    if (enc[i].proc.pid() <= 0) continue;
    // Cleared so a stop that fails without setting errno is logged as ETIMEDOUT.
    errno = 0;
    if (!enc[i].proc.stop(kStopGraceMs))
      log_admin("CH[%d], ErrorCode=[%d]\n", run.channel, errno != 0 ? errno : ETIMEDOUT);
    enc[i].live = false;
  }
}

}  // namespace

int64_t hls_restart_gap_ms() { return g_restart_gap_ms.load(); }
void hls_set_restart_gap_ms(int64_t gap_ms) { g_restart_gap_ms.store(gap_ms); }

std::vector<std::string> hls_encoder_args(const std::string& program, const ChannelDef& def,
                                          const std::string& source, int rate_kbit,
                                          int segment_seconds) {
  const bool h265 = def.video_format == "h265";
  // Example: video_format "mpeg2", or a rate of 0, gives {}.
  if (rate_kbit <= 0 || (!h265 && def.video_format != "h264")) return {};
  const int n = def.nChannel_No;
  const std::string folder = hls_channel_folder(n);
  std::vector<std::string> a = {program, "-y", "-i", source, "-loglevel", "0"};
  if (known_preset(def.preset)) {
    a.push_back("-preset");
    a.push_back(def.preset);
  }
  // "-bsf:v": a filter for every stream would fail on the audio.
  const std::vector<std::string> rest = {
      "-bsf:v", h265 ? "hevc_mp4toannexb,dump_extra" : "h264_mp4toannexb,dump_extra",
      "-c:v", h265 ? "libx265" : "libx264",
      "-b:v", std::to_string(rate_kbit) + "k",
      "-bt", std::to_string(rate_kbit + 100) + "k",
      "-acodec", def.audio_format.empty() ? "aac" : def.audio_format,
      "-ar", "44100", "-ab", "128k", "-strict", "experimental", "-map", "0",
      "-f", "segment", "-segment_time", std::to_string(segment_seconds),
      "-segment_list_size", std::to_string(kListSize),
      "-segment_wrap", std::to_string(kWrap),
      "-segment_format", "mpegts",
      "-segment_list", folder + "/" + hls_rate_playlist_name(n, rate_kbit),
      "-segment_list_type", "m3u8",
      folder + "/ch_" + std::to_string(n) + "_" + std::to_string(rate_kbit) + "_%1d.ts"};
  // Example: channel 3 at 800 kbit gives "-b:v 800k -bt 900k" and segments "ch_3_800_%1d.ts",
  // numbered 0 to 11 by the wrap of 12.
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

std::string hls_resolve_transcoder(const std::string& configured, const std::string& work_dir,
                                   const std::string& path_list) {
  if (configured.empty()) return {};
  std::string found = find_program(configured, work_dir, path_list);
  // "ffmpeg.exe", not found, retries "ffmpeg". A name like "bin/.exe" is not stripped, because the
  // character before ".exe" is '/'.
  if (found.empty() && has_suffix(configured, ".exe") && configured.size() > 4 &&
      configured[configured.size() - 5] != '/')
    found = find_program(configured.substr(0, configured.size() - 4), work_dir, path_list);
  return found;
}

void hls_transcode(Channel_Info& ch, const std::function<bool()>& should_end) {
  Run run;
  run.channel = ch.def.nChannel_No;
  run.source = channel_source(ch);
  const ConfigPtr cfg = config();
  run.configured = cfg->t(Key::transcoder_path);
  const int target = cfg->i(Key::hls_target_duration);
  // Same default as hls_target_seconds: 60 when the setting is 0 or below.
  run.segment_seconds = target > 0 ? target : 60;
  run.env = own_environment();

  // Rates are fixed for this run; an encoder whose rate is not above 0 is never checked or
  // started.
  Encoder enc[3] = {{"Mobile", ch.def.mobile_kbitrate},
                    {"SD", ch.def.sd_kbitrate},
                    {"HD", ch.def.hd_kbitrate}};
  const bool video_ok = ch.def.video_format == "h264" || ch.def.video_format == "h265";
  if (!video_ok)
    log_admin("System Warning: CH[%d], video format [%s] has no encoder\n", run.channel,
              escape_controls(ch.def.video_format).c_str());
  const bool any_source = !run.source.empty();
  if (!any_source) log_admin("System Warning: CH[%d], no source for the encoders\n", run.channel);
  while (!should_end()) {
    // Without an h264/h265 format or a source, the loop only sleeps until should_end, and no
    // encoder starts.
    if (video_ok && any_source) {
      const int64_t now = mono_ms();
      for (Encoder& e : enc) {
        if (e.rate <= 0) continue;
        check_encoder(run, e);
        if (!e.live && e.pacer.due(now)) start_encoder(run, ch, e, now);
      }
    }
    sleep_ms(kPollMs);
  }
  // Called even when nothing started; encoders without a pid are skipped inside.
  stop_encoders(run, enc, 3);
}

}  // namespace kx
