// The TS form of a time-shift player: from the index entry's offset the media is passed
// over, unsent and unpaced, until its PCR has advanced to the asked second; the player
// then starts at the next key frame, behind the PAT and PMT, and is paced by PCR.
// The recording is read in blocks of a few tens of kilobytes (one read, one send and at
// most one sleep each): hundreds of players read it at little cost.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/os/time.h"
#include "formats/ts.h"
#include "formats/ts_marks.h"
#include "http/data_io.h"
#include "http/dvr_data.h"
#include "formats/pacing.h"
#include "players/dvr_clock.h"
#include "players/ts_start.h"

namespace kx {

namespace {

constexpr std::size_t kPkt = kTsPacketSize;
constexpr std::size_t kBlock = 174 * kPkt;  // 32712 bytes: about 0.13 s at 2 Mbit/s
constexpr int64_t kLeadMs = 3000;   // sent at once: the player fills its buffer first
constexpr int64_t kMaxLateMs = 10000;  // later than this (a stall): real time from there
constexpr std::size_t kHeldMax = std::size_t{8} << 20;  // from the last PAT while skipping
constexpr int64_t kNoPcrBytes = int64_t{4} << 20;        // passed over without any PCR: start
constexpr int64_t kNoKeyBytes = int64_t{8} << 20;        // past the second without a key frame: start
constexpr int64_t kPcrHz = 27000000;
constexpr int64_t kPcrJump = 10 * kPcrHz;  // a larger step is a discontinuity, not time

// Passes over the media up to the asked second, holding what lies from the last PAT on.
// Past that second it waits for a key frame, so the player's decoder starts clean: the
// start is then the PAT and its PMT, then the key frame on. A stream without marked key
// frames starts at the last PAT once a few megabytes went by.
struct Skipper {
  int64_t need = 0;  // 27 MHz ticks still to pass
  int pcr_pid = -1;
  uint64_t last = 0;
  bool have_last = false;
  int64_t elapsed = 0;
  int64_t passed = 0;  // bytes looked at
  int64_t reached_at = -1;  // passed when the asked second was reached
  int64_t start_pcr = -1;
  bool pat = false;
  std::vector<uint8_t> held;
  std::vector<uint8_t> tables;  // the last PAT and the PMT packets after it
  int pmts[TsStartFinder::kMaxPmts] = {};
  int n_pmts = 0;

  // One packet; true once the start is reached (held then starts with a PAT).
  bool feed(const uint8_t* pkt) {
    passed += static_cast<int64_t>(kPkt);
    if (pkt[0] != kTsSync) return false;
    note_tables(pkt);
    if (pat) {
      if (held.size() + kPkt > kHeldMax) {  // no PAT for too long: wait for the next one
        held.clear();
        pat = false;
        return false;
      }
      held.insert(held.end(), pkt, pkt + kPkt);
    }
    uint64_t v = 0;
    if (ts_read_pcr_value(pkt, v) == 1) count_pcr(ts_pid(pkt), v);
    if (!pat || !(elapsed >= need || (pcr_pid < 0 && passed > kNoPcrBytes))) return false;
    if (reached_at < 0) reached_at = passed;
    if (ts_random_access_video(pkt) && tables.size() >= 2 * kPkt) {
      held = tables;
      held.insert(held.end(), pkt, pkt + kPkt);
      return true;
    }
    return passed - reached_at > kNoKeyBytes;
  }

  void note_tables(const uint8_t* pkt) {
    const int pid = ts_pid(pkt);
    if (pid == kTsPatPid) {
      held.clear();
      pat = true;
      start_pcr = -1;
      tables.assign(pkt, pkt + kPkt);
      n_pmts = pat_pmt_pids(pkt, pmts, TsStartFinder::kMaxPmts);
      return;
    }
    if (tables.empty() || tables.size() >= 8 * kPkt) return;
    for (int i = 0; i < n_pmts; ++i)
      if (pmts[i] == pid) tables.insert(tables.end(), pkt, pkt + kPkt);
  }

  void count_pcr(int pid, uint64_t v) {
    if (pcr_pid < 0) pcr_pid = pid;
    if (pid != pcr_pid) return;
    if (pat && start_pcr < 0) start_pcr = static_cast<int64_t>(v);
    if (have_last && v >= last && static_cast<int64_t>(v - last) < kPcrJump) elapsed += static_cast<int64_t>(v - last);
    last = v;
    have_last = true;
  }
};

// Drops packets without their sync byte (a damaged recording); returns the bytes kept.
std::size_t keep_synced(uint8_t* buf, std::size_t n) {
  std::size_t out = 0;
  for (std::size_t at = 0; at + kPkt <= n; at += kPkt) {
    if (buf[at] != kTsSync) continue;
    if (out != at) std::memmove(buf + out, buf + at, kPkt);
    out += kPkt;
  }
  return out;
}

// The clock the session shows (last PCR, played time); the waits are the DvrClock's.
PcrPacer make_books() {
  PcrPaceConfig pc;
  pc.tolerance = 1.0;  // never asks for a wait
  pc.lag_test = false;
  return PcrPacer(pc);
}

DvrClock make_clock(const Channel_Info& ch) {
  // A recording has no live edge to hold it back: a tolerance of 1 or more (no waits)
  // would send it at disk speed.
  return DvrClock(ch.def.tolerance < 1.0f ? ch.def.tolerance : 0.0, kLeadMs, kMaxLateMs);
}

// After data just sent: notes its first PCR and waits until its stream time is due.
void pace(DvrPlayer& p, PcrPacer& books, DvrClock& clock, const uint8_t* data, std::size_t n) {
  uint64_t pcr = 0;
  if (first_pcr(data, static_cast<int>(n), pcr) == 1) {
    if (books.on_pcr(pcr, false).first) log_sys("Video first time=[%5.3f]\n", books.first_time());
    p.s.last_pcr = books.last_pcr();
    p.s.ref_pcr_time = books.reference();
    p.s.played_time = books.played();
  }
  clock.on_packets(data, n);
  const int64_t wait = clock.wait_ms(mono_ms());
  if (wait > 0) pause_ms(p.s, wait);  // a stop that cuts it short is seen by the next read
}

// An index entry that does not point at a packet (a damaged index): the reader moves on
// to the first packet boundary of what it read. False when there is none in it.
bool resync(DvrPlayer& p, const uint8_t* buf, int64_t n) {
  const int at = ts_sync_offset(buf, static_cast<int>(n));
  if (at <= 0) return false;
  log_sys("CH[%d] the recording is not in packet step at [%" PRId64 "]: moved on [%d] bytes\n", p.no,
          p.rd.position() - n, at);
  return p.rd.open(p.rd.file(), p.rd.position() - n + at);
}

// Reads and passes over media up to the start; false when the player ended first.
bool skip_to_start(DvrPlayer& p, Skipper& sk, uint8_t* buf) {
  for (;;) {
    int64_t n = 0;
    p.edge_ends_skip = sk.pat;  // with a PAT in hand, the live edge is a start too
    const DvrRead r = dvr_read(p, buf, kBlock, kPkt, n);
    p.edge_ends_skip = false;
    if (r == DvrRead::kEdge) {
      log_sys("CH[%d] the asked second is not recorded yet: starting at the newest\n", p.no);
      return true;
    }
    if (r != DvrRead::kData) return false;
    if (buf[0] != kTsSync && resync(p, buf, n)) continue;
    for (int64_t at = 0; at < n; at += static_cast<int64_t>(kPkt)) {
      if (!sk.feed(buf + at)) continue;
      // The rest of this block follows the start.
      const int64_t rest = at + static_cast<int64_t>(kPkt);
      sk.held.insert(sk.held.end(), buf + rest, buf + n);
      return true;
    }
  }
}

}  // namespace

void dvr_stream_ts(DvrPlayer& p) {
  std::vector<uint8_t> block(kBlock);
  uint8_t* const buf = block.data();
  const int64_t seek_pos = p.rd.position();
  Skipper sk;
  sk.need = p.skip_s * kPcrHz;
  if (!skip_to_start(p, sk, buf)) return;
  log_sys("Channel [%d] Open Time Shift Filename =[%s] SeekPos=[%" PRId64 "] PCR =[%" PRId64 "] Ready\n", p.no,
          escape_controls(p.rd.path()).c_str(), seek_pos, sk.start_pcr);
  log_sys("Channel [%d] Open Time Shift Filename =[%s] PAT Found\n", p.no, escape_controls(p.rd.path()).c_str());
  set_state(p.s, "RUNNING", "Sending Data");
  PcrPacer books = make_books();
  DvrClock clock = make_clock(p.ch);
  std::vector<uint8_t> first;
  first.swap(sk.held);
  const std::size_t kept = keep_synced(first.data(), first.size());
  if (!dvr_send(p, first.data(), kept)) return;
  pace(p, books, clock, first.data(), kept);
  first = std::vector<uint8_t>();  // up to megabytes held while skipping: not kept for the play
  for (;;) {
    int64_t n = 0;
    if (dvr_read(p, buf, kBlock, kPkt, n) != DvrRead::kData) return;
    const std::size_t k = keep_synced(buf, static_cast<std::size_t>(n));
    if (!dvr_send(p, buf, k)) return;
    pace(p, books, clock, buf, k);
  }
}

}  // namespace kx
