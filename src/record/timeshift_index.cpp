#include "record/timeshift_index.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace kx {

namespace {

constexpr std::string_view kStartOpen = "<Starttime>";
constexpr std::string_view kStartClose = "</Starttime>";
constexpr std::string_view kEntryOpen = "<Timestamp offset=\"";
constexpr std::string_view kEntryMid = "\">";
constexpr std::string_view kEntryClose = "</Timestamp>";
constexpr int kMaxDigits = 18;  // every 18-digit number fits in int64_t

// A decimal number (an optional '-', 1-18 digits) at the front of s; false otherwise.
bool take_number(std::string_view& s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  int digits = 0;
  int64_t v = 0;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    if (++digits > kMaxDigits) return false;
    v = v * 10 + (s.front() - '0');
    s.remove_prefix(1);
  }
  if (digits == 0) return false;
  out = neg ? -v : v;
  return true;
}

bool take(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

bool parse_start(std::string_view s, int64_t& start) {
  return take(s, kStartOpen) && take_number(s, start) && take(s, kStartClose) && s.empty();
}

bool parse_entry(std::string_view s, DvrIndexEntry& e) {
  return take(s, kEntryOpen) && take_number(s, e.offset) && e.offset >= 0 && take(s, kEntryMid) &&
         take_number(s, e.timestamp) && take(s, kEntryClose) && s.empty();
}

}  // namespace

std::string dvr_index_start_line(int64_t start_time) {
  char b[64];
  std::snprintf(b, sizeof b, "<Starttime>%lld</Starttime>\r\n", static_cast<long long>(start_time));
  return b;
}

std::string dvr_index_entry_line(int64_t timestamp, int64_t offset) {
  char b[96];
  std::snprintf(b, sizeof b, "<Timestamp offset=\"%lld\">%lld</Timestamp>\r\n", static_cast<long long>(offset),
                static_cast<long long>(timestamp));
  return b;
}

int64_t dvr_index_read_limit(int max_entries) {
  // The longest entry line is under 80 bytes; the start line and some slack for junk.
  return int64_t{std::max(max_entries, 1)} * 80 + 4096;
}

DvrIndexFile dvr_parse_index(std::string_view text, int max_entries) {
  DvrIndexFile out;
  const std::size_t cap = static_cast<std::size_t>(std::max(max_entries, 0));
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int64_t start = 0;
    DvrIndexEntry e;
    if (parse_entry(line, e)) {
      if (out.entries.size() < cap) out.entries.push_back(e);
    } else if (!out.has_start && parse_start(line, start)) {
      out.has_start = true;
      out.start_time = start;
    }
  }
  return out;
}

DvrGeometry dvr_geometry_dvr(int record_minutes) {
  DvrGeometry g;
  // The table holds every entry of four files in memory: a duration of years is cut.
  g.max_index = record_minutes <= 0 ? 1 : std::min(record_minutes, kDvrMaxEntries);
  g.period_s = 60;
  g.window_s = int64_t{g.max_index} * 60;
  return g;
}

DvrGeometry dvr_geometry_delay(int64_t amount, int unit) {
  const int64_t mul = unit == 2 ? 3600 : unit == 1 ? 60 : 1;
  // Bounded so neither the product nor the period overflows (about 68 years).
  const int64_t d = std::clamp<int64_t>(amount, 0, INT32_MAX / 3600) * mul;
  DvrGeometry g;
  g.max_index = 60;
  g.period_s = static_cast<int>(std::max<int64_t>(d / 60, 1));
  g.window_s = d;
  return g;
}

namespace {

int newest_file(const std::array<DvrFoundFile, kDvrFiles>& found) {
  int best = -1;
  for (int i = 0; i < kDvrFiles; ++i) {
    const DvrFoundFile& f = found[static_cast<std::size_t>(i)];
    if (!f.index_exists) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const DvrFoundFile& b = found[static_cast<std::size_t>(best)];
    const int64_t fl = f.index.entries.empty() ? INT64_MIN : f.index.entries.back().timestamp;
    const int64_t bl = b.index.entries.empty() ? INT64_MIN : b.index.entries.back().timestamp;
    // Index files written within one tick of the file system's clock: the later recording
    // time tells (the axis is continuous across files).
    if (f.index_mtime_ns > b.index_mtime_ns || (f.index_mtime_ns == b.index_mtime_ns && fl > bl)) best = i;
  }
  return best;
}

// Entries whose media bytes never reached the disk (a crash between the two writes).
std::vector<DvrIndexEntry> entries_within_media(const DvrFoundFile& f, int& dropped) {
  std::vector<DvrIndexEntry> out;
  for (const DvrIndexEntry& e : f.index.entries) {
    if (f.media_size >= 0 && e.offset <= f.media_size) {
      out.push_back(e);
    } else {
      ++dropped;
    }
  }
  return out;
}

}  // namespace

DvrRecovery dvr_plan_recovery(const std::array<DvrFoundFile, kDvrFiles>& found, const DvrGeometry& g,
                              int64_t now, int64_t last_entry_wall) {
  DvrRecovery r;
  const int last = newest_file(found);
  if (last < 0) return r;
  r.previous = true;
  r.last_file = last;
  for (int i = 0; i < kDvrFiles; ++i) {
    const DvrFoundFile& f = found[static_cast<std::size_t>(i)];
    if (f.index_exists) r.entries[static_cast<std::size_t>(i)] = entries_within_media(f, r.dropped_past_end);
  }
  const DvrFoundFile& lf = found[static_cast<std::size_t>(last)];
  const std::vector<DvrIndexEntry>& le = r.entries[static_cast<std::size_t>(last)];
  if (le.empty() || !lf.index.has_start) {
    r.expired = true;  // nothing to go on from
    return r;
  }
  r.first_timestamp = le.front().timestamp;
  r.last_timestamp = le.back().timestamp;
  r.last_recorded_sec = lf.index.start_time + (r.last_timestamp - r.first_timestamp);
  r.lost_s = std::max<int64_t>(0, last_entry_wall > 0 ? now - last_entry_wall : now - r.last_recorded_sec);
  r.timestamp_offset = r.last_timestamp + r.lost_s;
  r.have_before = found[static_cast<std::size_t>((last + kDvrFiles - 1) % kDvrFiles)].index_exists;
  r.new_start_index = r.have_before ? g.max_index - static_cast<int>(le.size()) : 0;
  // Whether the window still reaches back into the old recording. (Judged the same way
  // with or without the file before L: a single old file is no less stale.)
  r.needed_s = g.window_s - r.lost_s;
  if (r.needed_s <= 0) {
    r.expired = true;
    return r;
  }
  r.start_time = lf.index.start_time - r.first_timestamp;
  r.base_offset = lf.media_size;
  const int64_t period = std::max(g.period_s, 1);
  for (int64_t t = r.last_timestamp + period; t <= r.timestamp_offset; t += period) {
    r.filler_timestamps.push_back(t);
  }
  return r;
}

}  // namespace kx
