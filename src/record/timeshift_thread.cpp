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

struct TimeshiftControl {
  std::shared_ptr<Channel_Info> ch;
  RealBufferPtr ring;  // the branch's ring: once the channel has another, the thread ends
  Stop stop;
};

bool should_end(const TimeshiftControl& c) {
  const Channel_Info& ch = *c.ch;
  if (c.stop.is_set() || g_server_stop.is_set() || g_shutdown.load()) return true;
  if (ch.rt.nRefresh.load() || ch.rt.nStop.load()) return true;
  const int t = ch.def.nChannel_Type;
  if (t == kTypePause || t == kTypeResume || t == kTypeInactive) return true;
  return ch.rt.ring() != c.ring;
}

// The ring to record now, or null while the channel is off or carries nothing recordable.
RealBufferPtr ring_to_record(const Channel_Info& ch, int& format) {
  format = timeshift_stream_format(ch);
  if (ch.rt.nChannel_Status.load() != kStatusOn) return nullptr;
  return format == kRecordTs ? ch.rt.ring() : format == kRecordFlv ? ch.rt.flv_ring() : nullptr;
}

void record(TimeshiftControl& c) {
  Channel_Info& ch = *c.ch;
  const int n = ch.def.nChannel_No;
  TimeshiftRecorder rec(c.ch, g_work_dir, config()->i(Key::tv_on_demand_record_duration),
                        [&c] { return should_end(c); }, c.stop);
  bool started = false;
  while (!should_end(c)) {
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
  std::unique_ptr<std::shared_ptr<TimeshiftControl>> holder(static_cast<std::shared_ptr<TimeshiftControl>*>(arg));
  const std::shared_ptr<TimeshiftControl> c = *holder;
  record(*c);
  log_admin("Channel [%d] TV On Demand Exit\n", c->ch->def.nChannel_No);
  g_threads.fetch_sub(1);
  exit_thread();
  return 0;
}

void start_timeshift_thread(InputContext& ctx) {
  auto c = std::make_shared<TimeshiftControl>();
  c->ch = ctx.ch;
  c->ring = ctx.ring;
  auto* arg = new std::shared_ptr<TimeshiftControl>(c);
  g_threads.fetch_add(1);
  ThreadRecord* t = create_thread(hTV_On_Demand_Thread_Server, arg, "TVOD");
  if (!t) {
    g_threads.fetch_sub(1);
    delete arg;
    log_admin("CH [%d]: hTV_On_Demand_Thread_Server create failed\n", ctx.number());
    return;
  }
  ctx.side_threads.push_back({t, [c] {
                                c->stop.set();
                                if (c->ring) c->ring->wake_all();
                                if (RealBufferPtr f = c->ch->rt.flv_ring()) f->wake_all();
                              }});
}

void timeshift_register_side_thread() { g_side_thread_hooks.timeshift = start_timeshift_thread; }

}  // namespace kx
