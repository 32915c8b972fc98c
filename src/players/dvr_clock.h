// Real-time pacing of a time-shift TS player by deadlines from one anchor: the stream time
// of the data sent (the intervals between its PCRs) is due at the anchor's wall time plus
// that time x (1 - tolerance), less a lead the player fills its buffer with first.
//
// Sleeping each PCR interval after the fact instead loses every sleep's overshoot and the
// time spent reading and sending: under load the player falls behind real time and its
// buffer drains. Deadlines make that time up. A pure state machine: the caller sleeps.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kx {

class DvrClock {
 public:
  // tolerance: the channel's share of each interval not slept (1 or more: no pacing).
  // lead_ms: stream time sent at once at the start and after a re-anchoring.
  // max_late_ms: a player later than this (it stalled, or the recording did) anchors
  // again instead of bursting out all it owes.
  DvrClock(double tolerance, int64_t lead_ms, int64_t max_late_ms);

  // Whole TS packets about to be sent or just sent: the PCRs of the clock PID (the first
  // PID seen with one) move the stream time on. A clock that went back or leapt further
  // than any wait is a new clock: no time.
  void on_packets(const uint8_t* data, std::size_t n);
  // Milliseconds to wait at now_ms (a monotonic clock) before sending on; 0 when due.
  // Never more than kPcrMaxWaitMs: the caller asks again after the next data.
  int64_t wait_ms(int64_t now_ms);

  double stream_s() const { return stream_s_; }
  int anchors() const { return anchors_; }

 private:
  double share_;  // of stream time slept
  int64_t lead_ms_;
  int64_t max_late_ms_;
  int pid_ = -1;
  int64_t last_pcr_ = -1;
  double prev_s_ = 0;
  double stream_s_ = 0;
  int64_t anchor_ms_ = 0;
  double anchor_s_ = 0;
  int anchors_ = 0;
};

}  // namespace kx
