// Where a time-shift player starts in a channel's recording: the target second (asked for
// by a catch-up request, or the fixed distance behind the newest entry of a delay channel)
// and the index entry to start from, found by walking the four files backwards from the
// entry being recorded. Pure functions over a DvrTable, so the search can be checked
// without files or threads.
#pragma once
#include <cstdint>
#include <functional>

#include "ingest/dvr_table.h"

namespace kx {

// The delay of a delay channel in seconds: amount x 1, 60 or 3600 by its unit.
int64_t dvr_delay_seconds(int amount, int unit);

// The time of the newest entry of the recording, -1 when it holds none.
int64_t dvr_newest_second(const DvrTable& t);

// The recording second a player asks for: a catch-up player's seek position / 1000; a
// delay channel's player: the newest entry minus the delay, never below 0.
int64_t dvr_target_second(const DvrTable& t, bool delay_channel, int64_t seek_ms, int64_t delay_s);

enum class DvrSeekResult {
  kFound,     // an entry at or below the target
  kOlder,     // the target is older than every entry: the oldest entry examined
  kEmpty,     // the recording holds no entry
  kBadIndex,  // the current file's count is beyond the entries per file
};

struct DvrSeek {
  DvrSeekResult result = DvrSeekResult::kEmpty;
  int file = 0;         // the file to play
  int64_t entry = 0;    // its entry
  int64_t timestamp = 0;
  int64_t offset = 0;
  int cur_file = 0;     // where the walk began
  int64_t cur_entry = 0;
};

// Called for every entry the walk examines (file, entry, timestamp, offset).
using DvrSeekVisit = std::function<void(int, int64_t, int64_t, int64_t)>;

// The newest entry at or below target, searched from the current file's newest entry
// backwards, then through the files before it in the ring (each from its newest entry)
// while they hold entries, never twice through the same file. A target older than every
// entry starts at the oldest entry examined, so a player asking for the start of the
// window gets the start of the window.
DvrSeek dvr_seek(const DvrTable& t, int64_t target, const DvrSeekVisit& visit = nullptr);

}  // namespace kx
