#include "record/hls_thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/os/file.h"
#include "core/os/sync.h"
#include "core/os/thread.h"
#include "core/process_state.h"
#include "ingest/input.h"
#include "record/hls_names.h"
#include "record/hls_segmenter.h"
#include "record/hls_transcoder.h"

namespace kx {

namespace {

std::mutex g_hls_folder_lock;  // every channel's HLS thread prepares folders under it
std::atomic<int> g_hls_threads{0};

// What the thread and the input that joins it share.
struct HlsControl {
  std::shared_ptr<Channel_Info> ch;
  RealBufferPtr ring;  // the branch's ring: once the channel has another, the thread ends
  Stop stop;
};

bool hls_should_end(const HlsControl& c) {
  const Channel_Info& ch = *c.ch;
  if (c.stop.is_set() || g_server_stop.is_set() || g_shutdown.load()) return true;
  if (ch.rt.nRefresh.load() || ch.rt.nStop.load()) return true;
  const int t = ch.def.nChannel_Type;
  if (t == kTypePause || t == kTypeResume || t == kTypeInactive) return true;
  return ch.rt.ring() != c.ring;
}

}  // namespace

int hls_target_seconds() {
  const int t = config()->i(Key::hls_target_duration);
  return t <= 0 ? 60 : t;
}

int hls_threads_running() { return g_hls_threads.load(); }

void hls_prepare_folder(int channel_no) {
  const std::string archive = g_work_dir + "/" + kHlsArchive;
  const std::string folder = g_work_dir + "/" + hls_channel_folder(channel_no);
  bool made = false;
  int left = 0;
  {
    std::lock_guard<std::mutex> l(g_hls_folder_lock);
    made = make_dir(archive) && make_dir(folder);
    std::vector<std::string> names;
    if (made && list_dir(folder, names)) {
      for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (!dir_exists(path) && !remove_if_present(path)) ++left;
      }
    }
  }
  if (!made) log_admin("System Warning: CH [%d] HLS folder [%s] cannot be made\n", channel_no, hls_channel_folder(channel_no).c_str());
  if (left > 0) log_admin("System Warning: CH [%d] [%d] old HLS files cannot be deleted\n", channel_no, left);
}

int hHLS_Thread_Server(void* arg) {
  std::unique_ptr<std::shared_ptr<HlsControl>> holder(static_cast<std::shared_ptr<HlsControl>*>(arg));
  const std::shared_ptr<HlsControl> c = *holder;
  Channel_Info& ch = *c->ch;
  const int n = ch.def.nChannel_No;
  hls_prepare_folder(n);
  auto should_end = [&c] { return hls_should_end(*c); };
  if (ch.def.nHLS_Mode == 2) {
    hls_transcode(ch, should_end);
  } else {
    hls_segment(c->ch, g_work_dir + "/" + hls_channel_folder(n), hls_target_seconds(), should_end, c->stop);
  }
  log_admin("Channel [%d] HLS Exit\n", n);
  g_hls_threads.fetch_sub(1);
  exit_thread();
  return 0;
}

void start_hls_thread(InputContext& ctx) {
  auto c = std::make_shared<HlsControl>();
  c->ch = ctx.ch;
  c->ring = ctx.ring;
  auto* arg = new std::shared_ptr<HlsControl>(c);
  g_hls_threads.fetch_add(1);
  ThreadRecord* t = create_thread(hHLS_Thread_Server, arg, "HLS");
  if (!t) {
    g_hls_threads.fetch_sub(1);
    delete arg;
    log_admin("CH [%d]: hHLS_Thread_Server create failed\n", ctx.number());
    return;
  }
  ctx.side_threads.push_back({t, [c] {
                                c->stop.set();
                                if (c->ring) c->ring->wake_all();
                                if (RealBufferPtr f = c->ch->rt.flv_ring()) f->wake_all();
                              }});
}

void hls_register_side_thread() { g_side_thread_hooks.hls = start_hls_thread; }

}  // namespace kx
