#include "formats/pacing.h"

#include <algorithm>

#include "formats/ts.h"

namespace kx {

double pcr_interval_s(double delta_s, double prev_s) {
  return prev_s > 0 && delta_s > 10 * prev_s ? prev_s : delta_s;
}

void PcrPacer::reset() {
  last_pcr_ = -1;
  reference_ = 0;
  first_ = 0;
  played_ = 0;
  prev_delta_ = 0;
  summed_ms_ = 0;
}

void PcrPacer::restart_clock() {
  const int64_t summed = summed_ms_;
  reset();
  summed_ms_ = summed;
}

PcrPacer::Step PcrPacer::on_pcr(uint64_t pcr27, bool ahead) {
  Step st;
  const double t = static_cast<double>(pcr27) / 27000000.0;
  if (last_pcr_ < 0) {
    reference_ = t;
    first_ = t;
    st.first = true;
  }
  const double delta = pcr_interval_s(t - reference_, prev_delta_);
  prev_delta_ = delta;
  if (delta >= 0) {
    reference_ = t;
    played_ = t - first_;
    const double us = (1.0 - cfg_.tolerance) * delta * cfg_.us_per_second;
    // The small addend keeps a product like 0.9 x 40 ms from truncating to 35 ms.
    int64_t wait = us > 0 ? static_cast<int64_t>(us / 1000.0 + 1e-6) : 0;
    wait = std::min<int64_t>(wait, kPcrMaxWaitMs);
    if (summed_ms_ <= cfg_.unslept_ms) {
      summed_ms_ += wait;
    } else if (wait > 0 && (!cfg_.lag_test || ahead)) {
      st.sleep_ms = static_cast<int>(wait);
    }
  } else {
    // The clock went back (a wrap, a new source): start measuring again from here.
    reference_ = t;
    first_ = t;
    played_ = 0;
  }
  last_pcr_ = static_cast<int64_t>(pcr27);
  return st;
}

void ReleaseSchedule::reset() {
  anchored_ = false;
  stream_us_ = anchor_us_ = 0;
  last_pcr_ = -1;
  prev_interval_s_ = 0;
}

void ReleaseSchedule::on_pcr(uint64_t pcr27) {
  // A PCR is below 2^42: it fits, and its wrap reads as a clock that went back.
  const int64_t pcr = static_cast<int64_t>(pcr27 & ((uint64_t{1} << 42) - 1));
  if (last_pcr_ >= 0) {
    double d = pcr_interval_s(static_cast<double>(pcr - last_pcr_) / 27000000.0, prev_interval_s_);
    // A clock that went back, or leapt further than any wait, is a new clock: no time.
    if (d < 0 || d * 1000.0 > kPcrMaxWaitMs) d = 0;
    if (d > 0) prev_interval_s_ = d;
    stream_us_ += static_cast<int64_t>(d * 1e6);
  }
  last_pcr_ = pcr;
}

void ReleaseSchedule::advance_us(int64_t us) {
  if (us > 0) stream_us_ += us;
  last_pcr_ = -1;
}

int64_t ReleaseSchedule::wait_ms(int64_t now_ms) {
  if (!anchored_) {
    anchored_ = true;
    anchor_ms_ = now_ms;
    anchor_us_ = stream_us_;
    ++anchors_;
    return 0;
  }
  const int64_t due = anchor_ms_ + (stream_us_ - anchor_us_) / 1000 - lead_ms_;
  if (due > now_ms) return std::min<int64_t>(due - now_ms, kPcrMaxWaitMs);
  if (now_ms - due > max_late_ms_) {
    // Anchored again as at the start: the next lead_ms of stream go out at once.
    anchor_ms_ = now_ms;
    anchor_us_ = stream_us_;
    ++anchors_;
  }
  return 0;
}

double effective_bitrate_constant(double value) { return value > 2.0 ? 0.0 : value; }

RatePacer::RatePacer(const RatePaceConfig& cfg) : cfg_(cfg) {
  const double share = 1.0 - effective_bitrate_constant(cfg_.bitrate_constant);
  if (cfg_.kbitrate > 0 && share > 0 && cfg_.factor > 0)
    per_byte_us_ = share * cfg_.factor / cfg_.kbitrate;
}

int64_t RatePacer::block_us(int64_t bytes) const {
  if (per_byte_us_ <= 0 || bytes <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(bytes) * per_byte_us_);
}

int RatePacer::on_block(int64_t bytes) {
  const int64_t us = block_us(bytes);
  if (us <= 0) return 0;
  const int64_t whole = us / 1000;
  if (summed_ms_ <= cfg_.unslept_ms) {
    summed_ms_ += whole;
    return 0;
  }
  pending_ms_ += whole;
  rem_us_ += us % 1000;
  if (rem_us_ >= 1000) {
    rem_us_ -= 1000;
    pending_ms_ += 1;
  }
  if (pending_ms_ <= cfg_.batch_ms) return 0;
  const int64_t s = std::min<int64_t>(pending_ms_, kPcrMaxWaitMs);
  pending_ms_ = 0;
  return static_cast<int>(s);
}

}  // namespace kx
