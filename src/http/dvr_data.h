// The time-shift players' two forms of a recording, each streamed from the follower's
// file and position until the player or the channel ends; the caller does the end of the
// thread. Shared by the TS and FLV halves of Channel_DVR_HTP_DataThread.
#pragma once
#include <cstdint>

#include "ingest/channel_info.h"
#include "players/dvr_follower.h"
#include "players/player_session.h"

namespace kx {

struct DvrPlayer {
  PlayerSession& s;
  Channel_Info& ch;
  DvrFollower& rd;
  int sno;   // session number
  int no;    // channel number
  uint32_t tid;
  int64_t skip_s = 0;  // seconds of media to pass over before sending (the asked second)
  int64_t waited_in = -1;  // the file (DvrFollower::opened) whose end was last waited at
  // Set while passing over media: reaching the end of the recording returns kEdge instead
  // of waiting (a player asking for a second not recorded yet starts at the live edge).
  bool edge_ends_skip = false;
};

// The server, the channel input and the stop flag, logged as the time-shift output logs them.
bool dvr_keep_going(const DvrPlayer& p);

enum class DvrRead { kData, kEnd, kEdge };
// The next bytes of the recording (whole units of unit bytes), waiting at the end of the
// file being recorded and moving on to the next file of the ring; kEnd (logged) when the
// player ends.
DvrRead dvr_read(DvrPlayer& p, uint8_t* buf, std::size_t len, std::size_t unit, int64_t& n);

// Sends len bytes; false (logged, stop flag set on a send error) when the player ends.
bool dvr_send(DvrPlayer& p, const uint8_t* data, std::size_t len);

// TS: from the first PAT at or after the asked second, paced by PCR.
void dvr_stream_ts(DvrPlayer& p);
// FLV: the FLV head, then the recording's tags from the asked second, paced.
void dvr_stream_flv(DvrPlayer& p);

}  // namespace kx
