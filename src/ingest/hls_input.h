// The HLS source input branch (source type 22): a playlist over HTTP whose MPEG-TS
// segments are fetched one after another into the channel's ring, so that to the outputs
// the channel is one continuous MPEG-TS stream. One thread both re-reads the playlist and
// fetches the segments: the branch alone changes its source state.
#pragma once
#include "ingest/input.h"

namespace kx {

// One pass of an HLS source: the first playlist read, then segments and re-reads until a
// command, or until the source fails. Returns a BranchEnd value.
int hls_input_branch(InputContext& ctx);

// Makes hls_input_branch the branch of source type 22.
void hls_register_input();

}  // namespace kx
