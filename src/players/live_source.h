// What the live readers ask of a channel's input, and the one buffer each player has.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

namespace kx {

struct Channel_Info;
struct MSK_IPTV_Channel_List;
class StopToken;

inline constexpr int kLiveBatchEntries = 32;  // ring entries handed out at once

// The input delivers data now.
bool input_on(const Channel_Info& ch);
// Stopped, made inactive, or its input thread is gone: no data will come back.
bool input_ended(const Channel_Info& ch);
// One batch of ring entries; null, with "Real Buffer allocated failed" logged, when the
// memory cannot be had.
std::unique_ptr<uint8_t[]> live_batch_buffer();

// True for exactly one player of a cache-on-demand channel per connection of its input:
// that player starts at the oldest entry, so the cache the input gathered is seen whole.
bool take_first_player(Channel_Info& ch);

// The 1-based number of the channel named name exactly; 0 when none has that name.
int channel_number_by_name(const MSK_IPTV_Channel_List& t, std::string_view name);

// Wakes a parked cache-on-demand channel and gives it 11 s to come up, ending early on stop:
// true when its input delivers data.
bool wait_on_demand(Channel_Info& ch, const StopToken& stop);

}  // namespace kx
