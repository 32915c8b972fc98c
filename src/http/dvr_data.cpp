// Channel_DVR_HTP_DataThread: a player of a channel's time-shift recording (a catch-up
// request by time, or any player of a delay channel). It finds where to start through the
// recording's index, streams the recording files one after another as TS or FLV, follows
// the file still being recorded, and ends as every channel data thread ends.
#include "http/dvr_data.h"

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/os/thread.h"
#include "core/os/time.h"
#include "core/process_state.h"
#include "http/data_io.h"
#include "http/http_server.h"
#include "net/socket.h"
#include "players/dvr_seek.h"
#include "subscribers/admission.h"

namespace kx {

namespace {

// How long the end of the recording may stand still, or the next file stay unbegun,
// before the player is given up: the recorder has stopped for good.
constexpr int64_t kStallMs = 60000;
constexpr int kRecordedWaitMs = 1000;  // at the end of the file being recorded
constexpr int kNextFileStepMs = 10;

void log_stop(const DvrPlayer& p) { log_sys("Session[%d]: Username [%s] CH[%d] STOP\n", p.sno, p.s.user, p.no); }

// Waits for the recorder to begin the file after the current one; false when the
// player ends first.
bool open_next_file(DvrPlayer& p) {
  const int64_t until = mono_ms() + kStallMs;
  int step = 1;
  for (;;) {
    // A recorder that started again (after an outage) publishes a new table of the files.
    const DvrTablePtr now = p.ch.rt.dvr();
    if (now && now != p.rd.table()) p.rd.adopt(now);
    if (p.rd.recorded_now()) return true;  // it records into our file again: read on there
    const DvrFollower::Next n = p.rd.next_file();
    if (n == DvrFollower::Next::kOpened) {
      log_sys("Session[%d]: Username [%s] CH[%d] Open Time Shift FIlename =[%s] is ready\n", p.sno, p.s.user, p.no,
              escape_controls(p.rd.path()).c_str());
      return true;
    }
    if (mono_ms() > until) {
      if (n == DvrFollower::Next::kNoName)
        log_sys("Error: Session[%d]: Username [%s] CH[%d] Open Time Shift FIlename =[%s] Error\n", p.sno, p.s.user,
                p.no, escape_controls(p.rd.path()).c_str());
      else
        log_sys("Session[%d]: Username [%s] CH [%d] Time Shift FIlename is empty\n", p.sno, p.s.user, p.no);
      return false;
    }
    if (!pause_ms(p.s, step) || !dvr_keep_going(p)) {
      if (!http_serving() || p.s.stop.load()) log_sys("Channel [%d] Open Time Shift Filename =[%s] Stop\n", p.no,
                                                       escape_controls(p.rd.path()).c_str());
      return false;
    }
    step = kNextFileStepMs;
  }
}

// A player that hung up while we wait for the recording: nothing is sent to notice it.
bool peer_gone(DvrPlayer& p) {
  char b[256];
  const long r = recv_some(p.s.sock.load(), b, sizeof b, 0);
  if (r != 0 && r != -1) return false;  // bytes the player sent, or nothing: still there
  log_sys("Channel_DVR_HTP_DataThread : iret=[%d] errorno is [%d]\n", r == 0 ? 0 : -1, r == 0 ? 0 : errno);
  p.s.stop.store(1);
  return true;
}

}  // namespace

bool dvr_keep_going(const DvrPlayer& p) {
  if (!http_serving()) return false;
  if (p.ch.rt.nChannel_Status.load(std::memory_order_relaxed) != kStatusOn) {
    log_sys("Session[%d]: 1. CH[%d] is OFF\n", p.sno, p.no);
    return false;
  }
  if (p.s.stop.load(std::memory_order_relaxed) != 0) {
    log_stop(p);
    return false;
  }
  return true;
}

DvrRead dvr_read(DvrPlayer& p, uint8_t* buf, std::size_t len, std::size_t unit, int64_t& n) {
  int64_t still_since = mono_ms();
  for (;;) {
    if (!dvr_keep_going(p)) return DvrRead::kEnd;
    switch (p.rd.read(buf, len, unit, n)) {
      case DvrFollower::Read::kData:
        return DvrRead::kData;
      case DvrFollower::Read::kError:
        log_sys("Error [%d]: Session[%d]: Username [%s] CH[%d] read data error\n", errno, p.sno, p.s.user, p.no);
        return DvrRead::kEnd;
      case DvrFollower::Read::kFileDone:
        if (!open_next_file(p)) return DvrRead::kEnd;
        still_since = mono_ms();
        break;
      case DvrFollower::Read::kWait: {
        if (p.edge_ends_skip) return DvrRead::kEdge;
        if (p.waited_in != p.rd.opened()) {  // once per file: the player is at the live edge
          p.waited_in = p.rd.opened();
          log_sys("Session[%d]: Username [%s] CH[%d] waits for the recording of [%s]\n", p.sno, p.s.user, p.no,
                  escape_controls(p.rd.path()).c_str());
        }
        // A recorder that started again publishes a new table for the same files.
        const DvrTablePtr now = p.ch.rt.dvr();
        if (now && now != p.rd.table()) p.rd.adopt(now);
        if (mono_ms() - still_since > kStallMs) {
          log_sys("Session[%d]: Username [%s] CH[%d] the recording stands still\n", p.sno, p.s.user, p.no);
          return DvrRead::kEnd;
        }
        if (peer_gone(p)) return DvrRead::kEnd;
        if (!pause_ms(p.s, kRecordedWaitMs)) {
          if (p.s.stop.load()) log_stop(p);
          return DvrRead::kEnd;
        }
        break;
      }
    }
  }
}

bool dvr_send(DvrPlayer& p, const uint8_t* data, std::size_t len) {
  if (len == 0) return true;
  int err = 0;
  const int r = send_body(p.s, data, len, err);
  if (r == kSendDone) return true;
  if (r == kSendFailed) {
    log_sys("Channel_DVR_HTP_DataThread : iret=[%d] errorno is [%d]\n", err ? -1 : 0, err);
    p.s.stop.store(1);
  } else if (p.s.stop.load()) {
    log_stop(p);
  }
  return false;
}

namespace {

// Every path of the thread ends here; the session is not ours after end_data_thread.
void finish(PlayerSession& s, uint32_t tid) {
  const int no = s.channel_no.load();
  const std::string ip = s.ip;
  const bool online = s.on_online_list;
  s.stop.store(1);
  log_sys("Channel_DVR_HTP_DataThread [0x%x] (CH no.[%d] Close Socket)\n", tid, no);
  if (online) {
    log_sys("Channel_DVR_HTP_DataThread [0x%x] (CH no.[%d] remove it from the player list)\n", tid, no);
    log_sys("Channel_DVR_HTP_DataThread [0x%x] (CH no.[%d] add it to the 2nd player list)\n", tid, no);
  } else {
    log_sys("Channel_DVR_HTP_DataThread [0x%x] (CH no.[%d] add to suspend player list)\n", tid, no);
  }
  const bool counted = s.viewer.held();
  ViewerTicket::Counts left;
  end_data_thread(s, &left);
  if (counted) log_sys("Channel_DVR_HTP_DataThread [0x%x] (CH no.[%d] Active Player no. %d)\n", tid, no, left.viewers);
  log_sys("IP [%s] stops CH [%d]\n", ip.c_str(), no);
  log_sys("The no. of active players is [%d]\n", active_streams());
}

void log_walk(int no, int file, int64_t e, int64_t ts, int64_t off, int64_t target) {
  log_sys("2. Channel [%d] Index =[%d,%d] Current TimeStamp=[%" PRId64 "] offset[%" PRId64 "] jump time=[%" PRId64
          "]\n",
          no, file, static_cast<int>(e), ts, off, target - ts);
}

// The start of the player in the recording, logged; false when there is none.
bool find_start(DvrPlayer& p, const DvrTable& t, int64_t target, DvrSeek& at) {
  const int64_t cur_n = t.files[static_cast<std::size_t>(t.cur_index.load() & 3)].size();
  log_sys("CH[%d] DVR Current Table Index=[%d] Entry Index=[%d]\n", p.no, t.cur_index.load(),
          static_cast<int>(cur_n > 0 ? cur_n - 1 : 0));
  log_sys("CH[%d] skip to [%" PRId64 "]\n", p.no, target);
  at = dvr_seek(t, target, [&](int f, int64_t e, int64_t ts, int64_t off) { log_walk(p.no, f, e, ts, off, target); });
  switch (at.result) {
    case DvrSeekResult::kBadIndex:
      log_sys("Channel_DVR_HTP_DataThread : nDVR_Entry_TimeStamp_Offset_Index > pCH->nMax_Time_Shift_Index_No = [%d]\n",
              t.max_index);
      return false;
    case DvrSeekResult::kEmpty:
      log_sys("Thread[%x]: Channel_DVR_HTP_DataThread (CH no.[%d]) in not available\n", p.tid, p.no);
      return false;
    case DvrSeekResult::kFound:
      log_sys("Channel [%d] can seek to Index =[%d,%d] TimeStamp=[%" PRId64 "] Offset=[%" PRId64 "]\n", p.no, at.file,
              static_cast<int>(at.entry), at.timestamp, at.offset);
      break;
    case DvrSeekResult::kOlder:
      log_sys("Channel [%d] can not goto TimeStamp=[%" PRId64 "], Seek to the index[%d] pos [%" PRId64 "]\n", p.no,
              target, static_cast<int>(at.entry), at.offset);
      break;
  }
  p.skip_s = target > at.timestamp ? target - at.timestamp : 0;
  return true;
}

void play(PlayerSession& s, Channel_Info& ch, const DvrTablePtr& table, int no, uint32_t tid) {
  const int sno = static_cast<int>(s.session_no);
  const bool delay = ch.def.defined_type() == kTypeDelay;
  const int64_t delay_s = dvr_delay_seconds(ch.def.delay_amount, ch.def.delay_unit);
  const int64_t target = dvr_target_second(*table, delay, s.seek_ms, delay_s);
  DvrFollower rd(table, g_work_dir);
  DvrPlayer p{s, ch, rd, sno, no, tid};
  DvrSeek at;
  if (!find_start(p, *table, target, at)) return;
  if (!rd.open(at.file, at.offset)) {
    log_sys("Channel [%d] Open Time Shift Filename =[%s] SeekPos=[%" PRId64 "] Error\n", no,
            escape_controls(rd.path()).c_str(), at.offset);
    return;
  }
  const bool flv_file = rd.format() == kDvrFlv;
  if (flv_file != (s.output_type == kOutFlv)) {
    log_sys("Session[%d]: CH[%d] the recording is %s, the player asked for %s\n", sno, no, flv_file ? "FLV" : "TS",
            s.output_type == kOutFlv ? "FLV" : "TS");
    return;
  }
  if (flv_file) {
    dvr_stream_flv(p);
  } else {
    dvr_stream_ts(p);
  }
}

}  // namespace

int Channel_DVR_HTP_DataThread(void* arg) {
  if (arg == nullptr) return 0;
  PlayerSession& s = *static_cast<PlayerSession*>(arg);
  const uint32_t tid = current_thread_id();
  if (s.stop.load()) {
    log_sys("Thread[%x]: Channel_DVR_HTP_DataThread (IN Cmd STOP)\n", tid);
    s.channel_no.store(-1);
    finish(s, tid);
    return 0;
  }
  log_sys("Thread[%x]: Channel_DVR_HTP_DataThread (IN)\n", tid);
  const ChannelTablePtr table = channel_table();
  const int total = table ? static_cast<int>(table->count) : 0;
  const int no = s.channel_no.load();
  log_sys("IP [%s] try to get CH [%d] in Total CH [%d]\n", s.ip, no, total);
  // Our own reference: the record outlives a restart that replaces the table meanwhile.
  const std::shared_ptr<Channel_Info> ch = s.channel;
  if (!ch || no < 1 || (table && no > total)) {
    log_sys("IP [%s] try to get CH [%d] in total channel no=[%d], but failed\n", s.ip, no, total);
    finish(s, tid);  // no ticket was taken: no counter moves
    return 0;
  }
  http_players().online_add(s);
  s.viewer.take(ch);
  log_sys("Thread[%x]: Channel_DVR_HTP_DataThread (CH no.[%d])\n", tid, no);
  const DvrTablePtr dvr = ch->rt.dvr();
  if (!dvr) {
    log_sys("Thread[%x]: Channel_DVR_HTP_DataThread (CH no.[%d]) in not available\n", tid, no);
  } else {
    log_sys("Thread[%x]: Channel_DVR_HTP_DataThread (CH no.[%d]) available\n", tid, no);
    set_state(s, "RUNNING", "Finding PAT");
    play(s, *ch, dvr, no, tid);
  }
  finish(s, tid);
  return 0;
}

}  // namespace kx
