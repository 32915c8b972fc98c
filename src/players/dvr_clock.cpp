/*
 * Turns the PCRs of TS packets into elapsed stream time, and says how long to wait so that stream
 * time goes out at its share of wall time from an anchor. on_packets only adds time. wait_ms sets
 * the anchor on its first call and sets it again when the player is too late.
 */
#include "players/dvr_clock.h"

#include <algorithm>

#include "formats/pacing.h"
#include "formats/ts.h"

namespace kx {

namespace {
constexpr double kPcrHz = 27000000.0;
}

// share_ is 1 - tolerance, where a negative tolerance counts as 0. A tolerance of 1 or more gives
// 0, and then wait_ms never waits; for example, tolerance 0.05 sleeps 95% of stream time.
DvrClock::DvrClock(double tolerance, int64_t lead_ms, int64_t max_late_ms)
    : share_(tolerance < 1.0 ? 1.0 - std::max(tolerance, 0.0) : 0.0), lead_ms_(lead_ms), max_late_ms_(max_late_ms) {}

void DvrClock::on_packets(const uint8_t* data, std::size_t n) {
  for (std::size_t at = 0; at + kTsPacketSize <= n; at += kTsPacketSize) {
    const uint8_t* pkt = data + at;
    uint64_t v = 0;
    if (pkt[0] != kTsSync || ts_read_pcr_value(pkt, v) != 1) continue;
    const int pid = ts_pid(pkt);
    if (pid_ < 0) pid_ = pid;
    if (pid != pid_) continue;
    const int64_t pcr = static_cast<int64_t>(v);
    if (last_pcr_ >= 0) {
      double d = pcr_interval_s(static_cast<double>(pcr - last_pcr_) / kPcrHz, prev_s_);
      // A negative interval, or one longer than any wait, adds no time, so a reset or jump of the
      // clock is passed over. Only a positive interval is kept in prev_s_ for the next call.
      if (d < 0 || d * 1000.0 > kPcrMaxWaitMs) d = 0;
      if (d > 0) prev_s_ = d;
      stream_s_ += d;
    }
    last_pcr_ = pcr;
  }
}

int64_t DvrClock::wait_ms(int64_t now_ms) {
  if (share_ <= 0) return 0;
  if (anchors_ == 0) {
    anchor_ms_ = now_ms;
    anchor_s_ = stream_s_;
    ++anchors_;
  }
  // Example: anchored at 1000 ms at stream 0 s, with share 0.95 and lead 500. After 10 s of stream
  // the due time is 1000 + 9500 - 500 = 10000, so at now 9000 the wait is 1000 ms.
  const int64_t due = anchor_ms_ + static_cast<int64_t>((stream_s_ - anchor_s_) * share_ * 1000.0) - lead_ms_;
  if (due > now_ms) return std::min<int64_t>(due - now_ms, kPcrMaxWaitMs);
  if (now_ms - due > max_late_ms_) {
    // As at the start: the next lead_ms of stream go out at once, then real time again.
    anchor_ms_ = now_ms;
    anchor_s_ = stream_s_;
    ++anchors_;
  }
  return 0;
}

}  // namespace kx
