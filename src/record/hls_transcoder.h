// Multi-rate HLS: up to three encoder processes (mobile, SD, HD) per channel, each reading
// the channel's source and writing its own playlist and segments into the channel's HLS
// folder.
#pragma once
#include <functional>

#include "ingest/channel_info.h"

namespace kx {

// Runs the channel's encoders until should_end answers true (checked at least every
// second), restarting any that exits, then stops and reaps them all. The caller has
// prepared the channel's folder.
void hls_transcode(Channel_Info& ch, const std::function<bool()>& should_end);

}  // namespace kx
