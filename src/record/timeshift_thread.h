// The time-shift recorder side thread of a delay or dvr channel: started by the
// channel's input once its data flows, it records until the server stops, the channel is
// refreshed, parked, made inactive or stopped, or its input branch ends; the input joins
// it. Between a channel's outage and its return it starts again (and fills the gap).
#pragma once

namespace kx {

struct InputContext;

// Fills the input's time-shift hook; called at start-up before the inputs start.
void timeshift_register_side_thread();

// The input's hook: starts the thread for ctx's channel and hands it to ctx to join.
void start_timeshift_thread(InputContext& ctx);

// The thread routine; arg is a heap record start_timeshift_thread makes, which it deletes.
int hTV_On_Demand_Thread_Server(void* arg);

// Recorder threads now running, for the life cycle's checks.
int timeshift_threads_running();

}  // namespace kx
