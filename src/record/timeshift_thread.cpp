#include "record/timeshift_thread.h"

#include <atomic>
#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "core/os/sync.h"
#include "core/os/thread.h"
#include "core/process_state.h"
#include "ingest/input.h"
#include "record/timeshift_recorder.h"

namespace kx {

namespace {

constexpr int kOffStepMs = 1000;  // a channel that is off is looked at again this often

std::atomic<int> g_threads{0};

// The ring to record now, or null while the channel is off or carries nothing recordable.
RealBufferPtr ring_to_record(const Channel_Info& ch, int& format) {
  format = timeshift_stream_format(ch);
  if (ch.rt.nChannel_Status.load() != kStatusOn) return nullptr;
  return format == kRecordTs ? ch.rt.ring() : format == kRecordFlv ? ch.rt.flv_ring() : nullptr;
}

void record(SideControl& c) {
  Channel_Info& ch = *c.ch;
  const int n = ch.def.nChannel_No;
  TimeshiftRecorder rec(c.ch, g_work_dir, config()->i(Key::tv_on_demand_record_duration),
                        [&c] { return c.should_end(); }, c.stop);
  bool started = false;
  while (!c.should_end()) {
    int format = 0;
    const uint32_t connection = ch.rt.connections.load();
    const RealBufferPtr ring = ring_to_record(ch, format);
    if (!ring) {
      c.stop.sleep(started ? kOffStepMs : 200);
      continue;
    }
    if (!rec.start(format)) break;  // a file that cannot be opened: logged
    started = true;
    const TimeshiftRecorder::Follow f =
        format == kRecordTs ? rec.follow_ts(ring, connection) : rec.follow_flv(ring, connection);
    if (f == TimeshiftRecorder::kFailed) break;
    if (f == TimeshiftRecorder::kEnd) break;
    // The channel went off (or its stream changed): Start again once it is back.
    log_admin("Channel [%d] TV On Demand (Channel OFF)\n", n);
    rec.finish();
    log_admin("nDVR_TimeStamp_Offset_Table_Cur_Index=[%d]\n", rec.table() ? rec.table()->cur_index.load() : 0);
  }
  if (rec.table()) {
    log_admin("Channel [%d] Start to Close TV On Demand File : [%s]\n", n,
              dvr_media_name(n, rec.table()->cur_index.load(), rec.table()->format).c_str());
  }
  rec.finish();
}

}  // namespace

int timeshift_threads_running() { return g_threads.load(); }

int hTV_On_Demand_Thread_Server(void* arg) {
  const SideControlPtr c = take_side_control(arg);
  record(*c);
  log_admin("Channel [%d] TV On Demand Exit\n", c->ch->def.nChannel_No);
  g_threads.fetch_sub(1);
  exit_thread();
  return 0;
}

void start_timeshift_thread(InputContext& ctx) {
  if (!start_side_thread(ctx, hTV_On_Demand_Thread_Server, "TVOD", g_threads))
    log_admin("CH [%d]: hTV_On_Demand_Thread_Server create failed\n", ctx.number());
}

void timeshift_register_side_thread() { g_side_thread_hooks.timeshift = start_timeshift_thread; }

}  // namespace kx
