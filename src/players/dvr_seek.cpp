/*
 * Works out where a time-shift player starts. The target second comes from a seek position or from
 * a delay behind the newest entry. The entry to start at is the newest one at or before the
 * target, found by walking the ring of files backwards from the current file. Counts read from the
 * table are clamped to max_index, so entry reads stay inside the arrays.
 */
#include "players/dvr_seek.h"

#include "catalogue/channel_def.h"

namespace kx {

int64_t dvr_delay_seconds(int amount, int unit) {
  const int64_t scale = unit == kDelayHours ? 3600 : unit == kDelayMinutes ? 60 : 1;
  // A zero or negative amount gives 0, and any unit other than hours or minutes counts as seconds;
  // for example, 2 in kDelayMinutes gives 120.
  return amount > 0 ? int64_t{amount} * scale : 0;
}

namespace {

// Adding kDvrFiles before the modulo keeps the result non-negative, so prev_file(0) is kDvrFiles -
// 1.
int prev_file(int i) { return (i + kDvrFiles - 1) % kDvrFiles; }

// Entries of file i a reader may look at: what its count shows, never past the array.
int64_t usable(const DvrTable& t, int i) {
  const int64_t n = t.files[static_cast<std::size_t>(i)].size();
  return n < 0 ? 0 : n > t.max_index ? t.max_index : n;
}

int current_file(const DvrTable& t) {
  const int c = t.cur_index.load();
  // An out-of-range current index is taken as file 0.
  return c >= 0 && c < kDvrFiles ? c : 0;
}

}  // namespace

int64_t dvr_newest_second(const DvrTable& t) {
  int i = current_file(t);
  for (int k = 0; k < kDvrFiles; ++k, i = prev_file(i)) {
    const int64_t n = usable(t, i);
    if (n > 0) return t.files[static_cast<std::size_t>(i)].ts(n - 1);
  }
  return -1;
}

int64_t dvr_target_second(const DvrTable& t, bool delay_channel, int64_t seek_ms, int64_t delay_s) {
  int64_t target = 0;
  if (delay_channel) {
    const int64_t newest = dvr_newest_second(t);
    // Example: a newest entry at 5000 s with a 600 s delay targets 4400. An empty recording
    // targets 0.
    target = newest < 0 ? 0 : newest - delay_s;
  } else {
    target = seek_ms / 1000;
  }
  return target < 0 ? 0 : target;
}

DvrSeek dvr_seek(const DvrTable& t, int64_t target, const DvrSeekVisit& visit) {
  DvrSeek r;
  r.cur_file = current_file(t);
  const int64_t cur_count = t.files[static_cast<std::size_t>(r.cur_file)].size();
  r.cur_entry = cur_count > 0 ? cur_count - 1 : 0;
  // A current count above the entries per file gives kBadIndex before any entry is read.
  if (cur_count > t.max_index) {
    r.result = DvrSeekResult::kBadIndex;
    return r;
  }
  bool seen = false;
  int i = r.cur_file;
  for (int k = 0; k < kDvrFiles; ++k, i = prev_file(i)) {
    const int64_t n = usable(t, i);
    // A file before the current one without entries has no recording: the walk ends.
    if (n == 0 && k > 0) break;
    const DvrFile& f = t.files[static_cast<std::size_t>(i)];
    for (int64_t e = n - 1; e >= 0; --e) {
      const int64_t ts = f.ts(e), off = f.off(e);
      if (visit) visit(i, e, ts, off);
      r.file = i;
      r.entry = e;
      r.timestamp = ts;
      r.offset = off;
      seen = true;
      // Entries come newest first, so the first one at or below target is the newest such entry.
      // When none qualifies, r keeps the last one visited, which is the oldest examined.
      if (ts <= target) {
        r.result = DvrSeekResult::kFound;
        return r;
      }
    }
  }
  r.result = seen ? DvrSeekResult::kOlder : DvrSeekResult::kEmpty;
  return r;
}

}  // namespace kx
