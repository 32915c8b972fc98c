// Single-rate HLS: a channel's own stream cut into numbered MPEG-TS segment files, each
// starting at a point a decoder can begin with (PAT, PMT, then a key frame) and cut by the
// stream's own clock, never by the wall clock alone. After each segment is closed the
// channel's list of finished segments is published for the playlists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "core/os/sync.h"
#include "formats/flv_to_ts.h"
#include "ingest/channel_info.h"

namespace kx {

inline constexpr int kHlsKeptSegments = 10;        // segment files left on disk
inline constexpr uint64_t kHlsNumberWrap = 1000000;  // file numbers wrap here

// The write call of segment files; tests put short writes and a full disk in its place.
using HlsWriteFn = int64_t (*)(File& file, const void* data, std::size_t len);
void set_hls_write_for_tests(HlsWriteFn fn);  // nullptr: the real write

// The segment files of one channel: opening segment n deletes segment n - 10; closing one
// publishes the finished list on the channel. Writes go out in large blocks.
class HlsSegmentFiles {
 public:
  // folder: the channel's folder, as a path the process can open.
  HlsSegmentFiles(Channel_Info& ch, std::string folder);
  ~HlsSegmentFiles();  // closes an open segment and clears the channel's list
  HlsSegmentFiles(const HlsSegmentFiles&) = delete;
  HlsSegmentFiles& operator=(const HlsSegmentFiles&) = delete;

  // Opens the next segment; false (logged) when it cannot be opened.
  bool open_next();
  bool is_open() const { return file_.is_open(); }
  void write(const uint8_t* p, std::size_t n);
  // Closes the open segment and lists it with its duration.
  void finish(int64_t duration_ms);
  // Closes the open segment without listing it (the thread is ending).
  void close_unlisted();
  // The stream breaks here: the next segment opened is listed as a discontinuity (unless
  // no segment came before it).
  void mark_break() { next_breaks_ = next_breaks_ || seq_ > 0; }

  // Tests: the sequence the next segment gets (before any is opened), to reach the wrap.
  void number_next_as(uint64_t seq) { seq_ = seq > 0 ? seq - 1 : 0; }
  uint64_t sequence() const { return seq_; }  // of the open (or last) segment; 1 first
  const std::string& current_path() const { return path_; }
  uint64_t write_errors() const { return write_errors_; }

 private:
  void flush();
  void publish();
  std::string path_of(uint64_t seq) const;

  Channel_Info& ch_;
  const std::string folder_;
  File file_;
  uint64_t seq_ = 0;
  std::string path_;
  std::vector<uint8_t> buf_;
  bool error_logged_ = false;  // one line per run of failing writes
  uint64_t write_errors_ = 0;
  std::deque<HlsSegment> done_;
  uint64_t done_first_ = 0;  // sequence of done_.front()
  bool next_breaks_ = false;  // the next segment opened follows a break
  bool open_breaks_ = false;  // the open one does
  uint64_t breaks_gone_ = 0;  // discontinuities dropped from the front of done_

  void drop_oldest();
};

// Media time of a segment from the stream's own clock: forward steps of a sane size add
// up, a jump (backwards, or forwards by more than a few seconds) adds nothing.
class MediaClock {
 public:
  // clock in units of unit_hz; wrap: the counter's modulus (0: none).
  void tick(uint64_t clock, uint64_t unit_hz, uint64_t wrap);
  void restart() { ms_ = 0; }  // a new segment: time counts from here
  void forget() { have_ = false; ms_ = 0; }  // a new stream: the next tick is the base
  int64_t ms() const { return ms_; }
  bool running() const { return have_; }

 private:
  bool have_ = false;
  uint64_t last_ = 0;
  int64_t ms_ = 0;  // kept in ms; the remainder below 1 ms is carried in frac_
  uint64_t frac_ = 0;
};

// Cuts a TS stream, given entry by entry with the ring's marks.
class TsSegmenter {
 public:
  TsSegmenter(HlsSegmentFiles& files, int target_ms) : files_(files), target_ms_(target_ms) {}
  // One entry's payload. has_video: the stream has shown random-access marks, so cuts wait
  // for them; now_ms: the monotonic clock, used only while the stream has no PCR.
  // false when a segment could not be opened (the segmenter must stop).
  bool entry(const uint8_t* data, int len, const EntryMeta& m, bool has_video, int64_t now_ms);
  // The reader lost its place or the source changed: the open segment ends here and the
  // next starts at the next random-access point.
  void resync();

 private:
  bool start(const uint8_t* data, int len, int at, int64_t now_ms);
  void take(const uint8_t* data, int len);  // to the open segment, noting PAT and PMT
  void note_tables(const uint8_t* data, int len);
  int cut_point(const uint8_t* data, int len, const EntryMeta& m, bool has_video) const;
  int64_t duration(int64_t now_ms) const;

  HlsSegmentFiles& files_;
  const int target_ms_;
  MediaClock clock_;
  int64_t opened_ms_ = 0;
  int64_t last_now_ms_ = 0;
  bool started_ = false;
  std::vector<uint8_t> pat_, pmt_;  // the last ones seen, whole packets
  int pmt_pids_[16] = {};
  int n_pmt_pids_ = 0;
};

// Cuts an FLV channel's tags, muxed to TS.
class FlvSegmenter {
 public:
  FlvSegmenter(HlsSegmentFiles& files, int target_ms) : files_(files), target_ms_(target_ms) {}
  // The decoder set-up of the source (sequence header tag bodies); kept for each new muxer.
  void set_config(std::string avc, std::string aac);
  // One tag; false when a segment could not be opened.
  bool tag(int type, uint32_t timestamp, const uint8_t* data, std::size_t size);
  void resync();

 private:
  void new_muxer();
  static void on_group(void* self, const uint8_t* data, std::size_t len);

  HlsSegmentFiles& files_;
  const int target_ms_;
  std::unique_ptr<FlvToTs> mux_;
  std::string avc_, aac_;
  MediaClock clock_;
  bool started_ = false;
};

// The segmenting mode of a channel until should_end answers true (polled at least every
// 200 ms): follows the Real Buffer of TS channels and the tag ring of FLV channels, waits
// while the input is off or of another format. stop cuts its waits short. false when a
// segment file could not be opened.
bool hls_segment(std::shared_ptr<Channel_Info> ch, const std::string& folder, int target_seconds,
                 const std::function<bool()>& should_end, const Stop& stop);

}  // namespace kx
