/*
 * Small helpers the live readers share. They check a channel's input state, allocate a player's
 * batch buffer, let one player claim the first-player role, look up a channel by name, and wake an
 * on-demand channel and wait for it to come up.
 */
#include "players/live_source.h"

#include "catalogue/channel_def.h"
#include "core/alloc.h"
#include "core/log.h"
#include "ingest/channel_info.h"
#include "ingest/input.h"
#include "net/wait.h"

namespace kx {

bool input_on(const Channel_Info& ch) {
  return ch.rt.nChannel_Status.load(std::memory_order_relaxed) == kStatusOn;
}

bool input_ended(const Channel_Info& ch) {
  return ch.rt.nStop.load() != 0 || ch.def.nChannel_Type == kTypeInactive || ch.rt.nThread_Finished.load() != 0;
}

std::unique_ptr<uint8_t[]> live_batch_buffer() {
  auto buf = try_new_array<uint8_t>(static_cast<std::size_t>(kLiveBatchEntries) * kEntryBytes);
  if (!buf) log_sys("Real Buffer allocated failed\n");
  return buf;
}

bool take_first_player(Channel_Info& ch) {
  if (ch.def.nCache_On_Demand != 1) return false;
  int expected = 0;
  // Only a caller that finds 0 and stores 1 gets true; every later caller finds 1 and gets false.
  return ch.rt.nFirst_Player.compare_exchange_strong(expected, 1);
}

int channel_number_by_name(const MSK_IPTV_Channel_List& t, std::string_view name) {
  if (name.empty()) return 0;
  // Null slots are skipped, and slot i is reported as i + 1, so the third slot gives 3 and 0 stays
  // free for "not found".
  for (std::size_t i = 0; i < t.ch.size(); ++i)
    if (t.ch[i] && t.ch[i]->def.name == name) return static_cast<int>(i) + 1;
  return 0;
}

bool wait_on_demand(Channel_Info& ch, const StopToken& stop) {
  constexpr int64_t kOnDemandMs = 11000;  // an on-demand channel is given this long to come up
  constexpr int kOnDemandStepMs = 100;    // how often its status is looked at meanwhile
  resume_channel(ch);
  const Deadline until = Deadline::after(kOnDemandMs);
  // The status is checked every 100 ms, so about 110 times in 11 s. A stop makes sleep_for return
  // false and ends the loop early.
  while (ch.rt.nChannel_Status.load() != kStatusOn && !until.passed())
    if (!sleep_for(kOnDemandStepMs, stop)) break;
  // The status is read again after the loop, so a channel that came up during the last step still
  // counts as up.
  return ch.rt.nChannel_Status.load() == kStatusOn;
}

}  // namespace kx
