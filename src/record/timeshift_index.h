// The time-shift recorder's pure parts: the index file's text form, the window geometry
// of delay and dvr channels, and the arithmetic that continues an earlier recording.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/dvr_table.h"

namespace kx {

// ---------------------------------------------------------------- index file form

struct DvrIndexEntry {
  int64_t timestamp = 0;  // recording second
  int64_t offset = 0;     // byte offset in the media file
  bool operator==(const DvrIndexEntry& o) const { return timestamp == o.timestamp && offset == o.offset; }
};

struct DvrIndexFile {
  bool has_start = false;
  int64_t start_time = 0;  // "<Starttime>": the wall-clock second the file was begun
  std::vector<DvrIndexEntry> entries;
};

// "<Starttime>%lld</Starttime>\r\n"
std::string dvr_index_start_line(int64_t start_time);
// "<Timestamp offset=\"%lld\">%lld</Timestamp>\r\n"
std::string dvr_index_entry_line(int64_t timestamp, int64_t offset);

// Reads an index file's text: lines that are not exactly one of the two forms (a missing
// or non-numeric value, a negative offset, trailing garbage) are skipped, never read as
// zeros; entries after the first max_entries are cut. The first "<Starttime>" counts.
DvrIndexFile dvr_parse_index(std::string_view text, int max_entries);

// The most bytes read of an index file of max_entries entries; the rest is never looked at.
int64_t dvr_index_read_limit(int max_entries);

// ---------------------------------------------------------------- window geometry

struct DvrGeometry {
  int max_index = 1;     // entries per file (nMax_Time_Shift_Index_No)
  int period_s = 60;     // seconds between two entries
  int64_t window_s = 0;  // the time-shift window: the record duration or the delay
};

// The most entries a file may have (a year of minutes; 8 MB of table per file).
inline constexpr int kDvrMaxEntries = 525600;

// dvr: record_minutes entries (0 or less gives 1, at most kDvrMaxEntries), one per 60 s.
// delay: the delay D in seconds from amount and unit (0 s, 1 min, 2 h), 60 entries, one
// every D / 60 s (at least 1).
DvrGeometry dvr_geometry_dvr(int record_minutes);
DvrGeometry dvr_geometry_delay(int64_t amount, int unit);

// ---------------------------------------------------------------- recovery

// What the recorder found of an earlier recording, file by file.
struct DvrFoundFile {
  bool index_exists = false;
  int64_t index_mtime_ns = 0;
  DvrIndexFile index;
  int64_t media_size = -1;  // -1: no media file in the recorded format
};

struct DvrRecovery {
  bool previous = false;  // an earlier recording was found
  bool expired = false;   // ... but it is too old, or unusable: its files go
  int last_file = 0;      // L: the file recording goes on in
  bool have_before = false;  // the file before L was found
  std::array<std::vector<DvrIndexEntry>, kDvrFiles> entries;  // what each file still holds
  int64_t first_timestamp = 0;     // of L
  int64_t last_timestamp = 0;      // of L
  int64_t last_recorded_sec = 0;   // wall-clock second of L's last entry
  int64_t lost_s = 0;              // seconds nobody recorded
  int64_t timestamp_offset = 0;    // recording second the new data starts at
  int64_t needed_s = 0;            // seconds of the window still covered
  int new_start_index = 0;
  int64_t start_time = 0;          // wall-clock second of recording second 0
  int64_t base_offset = 0;         // L's media size: where appended data starts
  // Fillers for the lost time, recording second by second of the period, each pointing at
  // the end of the media: they go to L and, once it is full, to the files after it.
  std::vector<int64_t> filler_timestamps;
  int dropped_past_end = 0;        // entries dropped for pointing past their media's end
};

// Steps 3-10 of starting: which file is newest, how many seconds were lost (since
// last_entry_wall, the last second this run of the server wrote an entry, when above 0;
// else since the last recorded second), where the recording time goes on, whether the
// window still reaches back into the old files. The start time is the wall-clock second
// of recording second 0, so a wall-clock second maps onto the recording by subtraction.
DvrRecovery dvr_plan_recovery(const std::array<DvrFoundFile, kDvrFiles>& found, const DvrGeometry& g,
                              int64_t now, int64_t last_entry_wall);

}  // namespace kx
