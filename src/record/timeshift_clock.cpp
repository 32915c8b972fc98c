#include "record/timeshift_clock.h"

#include <cstring>

#include "formats/psi.h"
#include "formats/ts.h"
#include "players/ts_start.h"

namespace kx {

namespace {
constexpr uint64_t kPcrHz = 27000000;
constexpr uint64_t kPcrPerMs = kPcrHz / 1000;
constexpr uint64_t kPcrWrap = (uint64_t{1} << 33) * 300;
}  // namespace

// The PAT names the PMT; the PMT names the PCR PID. A PMT packet is read again only when
// its bytes change, so a repeated table costs a compare.
void TsRecordClock::tables(const uint8_t* pkt, int pid) {
  if (!(pkt[1] & 0x40)) return;  // only packets that start a section
  if (pid == 0) {
    int pids[1] = {-1};
    if (pat_pmt_pids(pkt, pids, 1) > 0 && pids[0] != pmt_pid_) {
      pmt_pid_ = pids[0];
      have_pmt_ = false;
    }
    return;
  }
  if (pid != pmt_pid_ || (have_pmt_ && std::memcmp(last_pmt_, pkt, sizeof last_pmt_) == 0)) return;
  std::memcpy(last_pmt_, pkt, sizeof last_pmt_);
  have_pmt_ = true;
  TsPids p;
  if (psi_parse_pmt_packet(pkt, p, name_) && p.pcr >= 0 && p.pcr < 0x1FFF && p.pcr != pcr_pid()) {
    pcr_pid_ = p.pcr;
    have_ = false;  // another clock: the next PCR is a base
  }
}

void TsRecordClock::packet(const uint8_t* pkt, int64_t now_ms) {
  const int pid = ts_pid(pkt);
  if (pid < 0) return;
  if (since_ms_ < 0) since_ms_ = now_ms;
  tables(pkt, pid);
  uint64_t pcr = 0;
  if (!ts_read_pcr_value(pkt, pcr)) return;
  if (pcr_pid_ < 0 && guess_pid_ < 0) guess_pid_ = pid;
  if (pid == pcr_pid()) tick(pcr, now_ms);
}

void TsRecordClock::tick(uint64_t pcr, int64_t now_ms) {
  since_ms_ = now_ms;
  if (wall_) {
    wall_ = false;  // the PCR is back: it starts from here
    have_ = false;
  }
  if (!have_) {
    have_ = true;
    last_ = pcr % kPcrWrap;
    return;
  }
  int64_t d = static_cast<int64_t>((pcr % kPcrWrap + kPcrWrap - last_) % kPcrWrap);
  if (static_cast<uint64_t>(d) > kPcrWrap / 2) d -= static_cast<int64_t>(kPcrWrap);
  last_ = pcr % kPcrWrap;
  if (d < 0 || d > kJumpMs * static_cast<int64_t>(kPcrPerMs)) {
    ++rebases_;  // a new timeline: no time passes
    return;
  }
  const uint64_t total = static_cast<uint64_t>(d) + frac_;
  ms_ += static_cast<int64_t>(total / kPcrPerMs);
  frac_ = total % kPcrPerMs;
}

void TsRecordClock::idle(int64_t now_ms) {
  if (since_ms_ < 0) since_ms_ = now_ms;
  if (wall_) {
    if (now_ms > wall_last_ms_) ms_ += now_ms - wall_last_ms_;
    wall_last_ms_ = now_ms;
    return;
  }
  if (now_ms - since_ms_ < kNoPcrMs) return;
  // The time since the last PCR counts too, so the clock has no hole.
  wall_ = true;
  ms_ += now_ms - since_ms_;
  wall_last_ms_ = now_ms;
}

}  // namespace kx
