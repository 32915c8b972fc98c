// The recording clock of a TS time-shift recording: milliseconds of media recorded, read
// from one PCR PID (the PMT's PCR_PID). It only moves forward: a PCR that jumps back (a
// looping file, a restarted source) or forward by more than 10 s starts a new base and
// adds nothing, so the recording time stays continuous. A stream without PCR for 5 s is
// timed by the wall clock until a PCR comes again.
#pragma once
#include <cstdint>

namespace kx {

class TsRecordClock {
 public:
  static constexpr int64_t kJumpMs = 10000;    // a longer step forward is a new timeline
  static constexpr int64_t kNoPcrMs = 5000;    // without PCR this long: the wall clock
  explicit TsRecordClock(const char* channel_name = "") : name_(channel_name) {}

  // One 188-byte packet (starting with the sync byte); now_ms: the monotonic clock.
  void packet(const uint8_t* pkt, int64_t now_ms);
  // Called at least once per batch of packets, PCR or not: runs the wall-clock fallback.
  void idle(int64_t now_ms);

  int64_t ms() const { return ms_; }
  int pcr_pid() const { return pcr_pid_ >= 0 ? pcr_pid_ : guess_pid_; }
  bool on_wall_clock() const { return wall_; }
  int rebases() const { return rebases_; }

 private:
  void tables(const uint8_t* pkt, int pid);
  void tick(uint64_t pcr, int64_t now_ms);

  const char* name_;
  int pmt_pid_ = -1;
  int pcr_pid_ = -1;    // from the PMT
  int guess_pid_ = -1;  // before a PMT: the first PID that carried a PCR
  uint8_t last_pmt_[188] = {};
  bool have_pmt_ = false;

  bool have_ = false;  // last_ is a base
  uint64_t last_ = 0;
  uint64_t frac_ = 0;  // the remainder below 1 ms, in 27 MHz ticks
  int64_t ms_ = 0;
  int rebases_ = 0;

  int64_t since_ms_ = -1;  // monotonic time of the last PCR (or of the first packet)
  bool wall_ = false;
  int64_t wall_last_ms_ = 0;
};

}  // namespace kx
