/*
 * Runs one channel's HLS side thread. The routine takes its control record, prepares the channel's
 * folder under the working folder, then either runs encoder processes (nHLS_Mode 2) or segments
 * the stream itself (any other mode), until should_end answers true. g_hls_threads is handed to
 * start_side_thread, and each routine decrements it just before exit_thread.
 */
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
// Read by hls_threads_running; decremented by each routine that reaches its end.
std::atomic<int> g_hls_threads{0};

}  // namespace

int hls_target_seconds() {
  const int t = config()->i(Key::hls_target_duration);
  // Example: hls_target_duration 0 or -5 gives 60; 6 gives 6.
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
    // The channel folder is made only when the archive was; if either fails, nothing is cleared
    // and one warning follows.
    made = make_dir(archive) && make_dir(folder);
    std::vector<std::string> names;
    if (made && list_dir(folder, names)) {
      for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        // Sub-folders are kept; each file that cannot be removed adds one to the count in the
        // single warning below.
        if (!dir_exists(path) && !remove_if_present(path)) ++left;
      }
    }
  }
  if (!made) log_admin("System Warning: CH [%d] HLS folder [%s] cannot be made\n", channel_no, hls_channel_folder(channel_no).c_str());
  if (left > 0) log_admin("System Warning: CH [%d] [%d] old HLS files cannot be deleted\n", channel_no, left);
}

int hHLS_Thread_Server(void* arg) {
  const SideControlPtr c = take_side_control(arg);
  Channel_Info& ch = *c->ch;
  const int n = ch.def.nChannel_No;
  hls_prepare_folder(n);
  // Captures c by reference, which stays valid because both branches finish before the routine
  // returns.
  auto should_end = [&c] { return c->should_end(); };
  if (ch.def.nHLS_Mode == 2) {
    hls_transcode(ch, should_end);
  } else {
    hls_segment(c->ch, g_work_dir + "/" + hls_channel_folder(n), hls_target_seconds(), should_end, c->stop);
  }
  log_admin("Channel [%d] HLS Exit\n", n);
  // Done before exit_thread, so hls_threads_running stops counting this thread as it leaves.
  g_hls_threads.fetch_sub(1);
  exit_thread();
  return 0;
}

void start_hls_thread(InputContext& ctx) {
  if (!start_side_thread(ctx, hHLS_Thread_Server, "HLS", g_hls_threads))
    log_admin("CH [%d]: hHLS_Thread_Server create failed\n", ctx.number());
}

void hls_register_side_thread() { g_side_thread_hooks.hls = start_hls_thread; }

}  // namespace kx
