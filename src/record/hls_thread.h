// The HLS side thread of a channel (nHLS_Mode 1 or 2): started by the channel's input
// once its data flows, at most once per pass; it prepares the channel's HLS folder and
// then segments the stream (mode 1) or runs the encoders (mode 2) until the server stops,
// the channel is refreshed, parked, made inactive or stopped, or its input branch ends.
// The input joins it when the branch ends.
#pragma once
#include <string>

namespace kx {

struct InputContext;

// Fills the input's HLS hook; called at start-up before the inputs start.
void hls_register_side_thread();

// The input's hook: starts the thread for ctx's channel and hands it to ctx to join.
void start_hls_thread(InputContext& ctx);

// The thread routine; arg is a heap record start_hls_thread makes, which it deletes.
int hHLS_Thread_Server(void* arg);

// Creates hls_archive and the channel's folder and deletes the files in the folder (not
// its sub-folders), under the one lock every channel's HLS thread shares. Paths are under
// the working folder; the current directory is never changed.
void hls_prepare_folder(int channel_no);

// The seconds a segment lasts: hls_target_duration, 60 when it is 0 (or below).
int hls_target_seconds();

// HLS threads now running, for the life cycle's checks.
int hls_threads_running();

}  // namespace kx
