/*
 * Starts one channel's time-shift recording and decides whether an earlier recording on disk is
 * continued, and tells the follow loop when to stop. start closes any previous files, makes the
 * folders under the shared time-shift lock, builds a new DvrTable and DvrRecordFiles from the
 * channel's geometry, and hands over to recover. recover scans every index file, asks
 * dvr_plan_recovery for a plan, and then either starts fresh, expires the old files and starts
 * fresh, or loads the kept entries and appends to the newest file. offset_s_, rec_s_ and
 * last_indexed_ are zeroed by fresh or set from the plan, and due and index_at use last_indexed_
 * to space index entries one period apart.
 */
#include "record/timeshift_recorder.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "core/os/file.h"
#include "core/os/time.h"
#include "core/text.h"
#include "record/timeshift_lock.h"

namespace kx {

namespace {


std::string path_in(const std::string& root, const std::string& rel) { return root + "/" + rel; }

// At most limit bytes of an index file: a huge or endless file costs no more.
bool read_bounded(const std::string& path, int64_t limit, std::string& out) {
  File f;
  if (!f.open(path, File::kRead)) return false;
  // The buffer is sized to limit up front and shrunk to what was read. A read of 0 (end) or a
  // negative read (error) stops the loop, and the bytes read so far are still returned with true.
  out.assign(static_cast<std::size_t>(limit), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const int64_t k = f.read(out.data() + have, out.size() - have);
    if (k <= 0) break;
    have += static_cast<std::size_t>(k);
  }
  out.resize(have);
  return true;
}

}  // namespace

// The function-local static is built on first call, and every recorder shares it for making
// folders and rewriting index files.
std::mutex& timeshift_lock() {
  static std::mutex m;
  return m;
}

int timeshift_stream_format(const Channel_Info& ch) {
  const int format = ch.rt.nInput_Format.load();
  // A nonzero nInput_Format decides alone: 1 or 2 is returned as is, and any other nonzero value
  // gives 0 without the source being looked at. For example, format 3 gives 0.
  if (format != 0) return format == kRecordTs || format == kRecordFlv ? format : 0;
  int type = 0;
  {
    std::lock_guard<std::mutex> l(ch.rt.src_lock);
    // The current URL index is clamped to 0..2, so an out-of-range value still reads one of the
    // three source slots. src_lock is held only for this read.
    type = ch.rt.src[static_cast<std::size_t>(std::clamp(ch.rt.nCurrent_URL_Index.load(), 0, 2))].type;
  }
  switch (type) {  // sources that carry MPEG-TS without saying it in nInput_Format
    case kSrcRtpMulticast:
    case kSrcRtpPort:
    case kSrcUdpMulticast:
    case kSrcUdpPort:
    case kSrcHls:
      return kRecordTs;
    default:
      return 0;
  }
}

DvrGeometry timeshift_geometry(const ChannelDef& def, int record_minutes) {
  // A delay channel takes its length from its own delay amount and unit, and record_minutes is
  // ignored.
  if (def.defined_type() == kTypeDelay) return dvr_geometry_delay(def.delay_amount, def.delay_unit);
  return dvr_geometry_dvr(record_minutes);
}

TimeshiftRecorder::TimeshiftRecorder(std::shared_ptr<Channel_Info> ch, std::string root, int record_minutes,
                                     std::function<bool()> should_end, const Stop& stop)
    : ch_(std::move(ch)), root_(std::move(root)), record_minutes_(record_minutes),
      should_end_(std::move(should_end)), stop_(stop), n_(ch_->def.nChannel_No) {}

bool TimeshiftRecorder::start(int format) {
  // finish runs first so a restart closes the previous files and clears the old table's recording
  // flag before a new table replaces it.
  finish();
  const int64_t now = wall_seconds();
  bool made = false;
  {
    std::lock_guard<std::mutex> l(timeshift_lock());
    made = make_dir(path_in(root_, kDvrFolder)) && make_dir(path_in(root_, dvr_channel_folder(n_)));
  }
  // A folder that cannot be made is only logged, and start goes on; whether a file can be opened
  // decides later.
  if (!made) {
    log_admin("System Message: Channel [%d] TV On Demand folder [%s] cannot be made\n", n_,
              escape_controls(dvr_channel_folder(n_)).c_str());
  }
  std::tm tm{};
  local_time(tm, now);
  char text[64];
  // The fields are unpadded, so 9:05:07 prints as 9:5:7.
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  log_admin("CH[%d] DVR Starting Time-[%s]\n", n_, text);
  const DvrGeometry g = timeshift_geometry(ch_->def, record_minutes_);
  log_admin("CH [%d] nMax Time Shift Index No =[%d] nRecorded_Peroid = [%d] sec.\n", n_, g.max_index, g.period_s);
  // kRecordFlv selects FLV media files, and any other value, 0 included, selects TS.
  table_ = std::make_shared<DvrTable>(n_, g.max_index, g.period_s, format == kRecordFlv ? kDvrFlv : kDvrTs);
  // This is overwritten by recover with the plan's start_time when an earlier recording is
  // continued.
  table_->start_time.store(now);
  files_ = std::make_unique<DvrRecordFiles>(table_, root_);
  // On failure the new table is never published to the channel.
  if (!recover(g, now)) return false;
  // The recording flag is set before set_dvr, so the channel's readers never see the new table
  // unmarked.
  table_->recording.store(1);
  ch_->rt.set_dvr(table_);
  return true;
}

bool TimeshiftRecorder::fresh(int64_t now) {
  // All three recording seconds restart at 0, and the first file begins at offset 0.
  offset_s_ = rec_s_ = last_indexed_ = 0;
  table_->start_time.store(now);
  return files_->begin_fresh(0, 0, now);
}

// The previous recording is too old (or unusable): every file of it goes.
void TimeshiftRecorder::expire() {
  // Index, TS and FLV media are removed for every slot, whatever this table's format, so files of
  // the other format go too.
  for (int i = 0; i < kDvrFiles; ++i) {
    remove_if_present(path_in(root_, dvr_index_name(n_, i)));
    remove_if_present(path_in(root_, dvr_media_name(n_, i, kDvrTs)));
    remove_if_present(path_in(root_, dvr_media_name(n_, i, kDvrFlv)));
  }
  log_admin("System Message: Channel [%d] Recorded Files is expired\n", n_);
}

// Every index file of an earlier recording, read (bounded) with its media file's size.
std::array<DvrFoundFile, kDvrFiles> TimeshiftRecorder::scan(int max_index) const {
  std::array<DvrFoundFile, kDvrFiles> found;
  for (int i = 0; i < kDvrFiles; ++i) {
    DvrFoundFile& f = found[static_cast<std::size_t>(i)];
    const std::string idx = path_in(root_, dvr_index_name(n_, i));
    int64_t size = 0;
    std::string text;
    // A missing or unreadable index leaves the slot at its defaults with index_exists false. The
    // media size is taken only for readable indexes, under the new table's format.
    if (!file_stamp(idx, size, f.index_mtime_ns) || !read_bounded(idx, dvr_index_read_limit(max_index), text)) continue;
    f.index_exists = true;
    f.index = dvr_parse_index(text, max_index);
    f.media_size = file_size(path_in(root_, dvr_media_name(n_, i, table_->format)));
  }
  return found;
}

// The kept entries of the earlier recording into the new table.
void TimeshiftRecorder::load(const DvrRecovery& r) {
  for (int i = 0; i < kDvrFiles; ++i) {
    const std::vector<DvrIndexEntry>& es = r.entries[static_cast<std::size_t>(i)];
    for (std::size_t k = 0; k < es.size(); ++k) {
      log_admin("CH [%d] index=[%d] i=[%d]: sbtimestamp=[%lld], sbOffset=[%lld]\n", n_, i, static_cast<int>(k),
                static_cast<long long>(es[k].timestamp), static_cast<long long>(es[k].offset));
      table_->add(i, es[k].timestamp, es[k].offset);
    }
    // Every slot gets the table's format, empty slots included.
    table_->files[static_cast<std::size_t>(i)].format.store(table_->format);
    // Slots with entries other than last_file are marked completed. The last file stays open for
    // appending, and empty slots stay uncompleted.
    if (i != r.last_file && !es.empty()) table_->files[static_cast<std::size_t>(i)].completed.store(1);
  }
}

void TimeshiftRecorder::log_gap(const DvrRecovery& r, int64_t last_start) const {
  log_admin("uRecordedStartTimeSec=[%lld] first timestamp=[%lld] sbLast_timestamp=[%lld] uRecordedLastTimeSec=[%lld]\n",
            static_cast<long long>(last_start), static_cast<long long>(r.first_timestamp),
            static_cast<long long>(r.last_timestamp), static_cast<long long>(r.last_recorded_sec));
  log_admin("uRecordedTimestampOffset=[%lld]\n", static_cast<long long>(r.timestamp_offset));
  log_admin("nNewStartIndex=[%d] nNewLastIndex=[%d]\n", r.new_start_index,
            static_cast<int>(r.entries[static_cast<std::size_t>(r.last_file)].size()));
  // Prints 1 when the plan has time from before, otherwise 2. needed_s is capped at INT32_MAX so
  // it fits %d.
  log_admin("%d. ulChannel_DVR_Dealy_StartTime=[%lld], Need Sec.=[%d],Lost Sec.[%lld]\n", r.have_before ? 1 : 2,
            static_cast<long long>(r.start_time), static_cast<int>(std::min<int64_t>(r.needed_s, INT32_MAX)),
            static_cast<long long>(r.lost_s));
  log_admin("uRecordedFileOffset=[%lld]\n", static_cast<long long>(r.base_offset));
}

bool TimeshiftRecorder::recover(const DvrGeometry& g, int64_t now) {
  const std::array<DvrFoundFile, kDvrFiles> found = scan(g.max_index);
  const DvrRecovery r = dvr_plan_recovery(found, g, now, timeshift_last_entry_wall(n_));
  // With no earlier recording there is nothing to report about missing files.
  if (!r.previous) return fresh(now);
  for (int i = 0; i < kDvrFiles; ++i) {
    if (!found[static_cast<std::size_t>(i)].index_exists) {
      log_admin("System Message: Channel [%d] TV On Demand File =[%s] does not exist\n", n_,
                escape_controls(dvr_index_name(n_, i)).c_str());
    }
  }
  if (r.dropped_past_end > 0) {
    log_admin("System Message: Channel [%d] [%d] index entries point past their media file's end\n", n_, r.dropped_past_end);
  }
  if (r.expired) {
    expire();
    return fresh(now);
  }
  load(r);
  // The newest file's own start time is kept so its rewritten index keeps the same start line.
  const int64_t last_start = found[static_cast<std::size_t>(r.last_file)].index.start_time;
  log_gap(r, last_start);
  table_->start_time.store(r.start_time);
  // The rewrite must come before continue_file, so the appended file holds only the kept entries.
  if (!rewrite_last_index(r, last_start) || !files_->continue_file(r.last_file)) return false;
  // The recording clock resumes where the kept data ends, and new data starts at that same second.
  offset_s_ = rec_s_ = r.timestamp_offset;
  last_indexed_ = r.last_timestamp;
  for (int64_t t : r.filler_timestamps) {  // the lost time points at what comes after it
    // Each filler is stamped with the current wall time. Moving last_indexed_ along makes due
    // space the next real entry from the last filler, and a failed add ends recover with false.
    if (!files_->add_entry(t, now)) return false;
    last_indexed_ = t;
  }
  log_admin("System Message: Channel [%d] Final Recorded File Index=[%d] of the previous recording\n", n_,
            files_->current());
  return true;
}

// The newest index file is written again with only what was kept of it before it is
// appended to: an entry dropped for pointing past the media's end would otherwise come
// back on the next start, pointing into media appended since.
bool TimeshiftRecorder::rewrite_last_index(const DvrRecovery& r, int64_t start) {
  std::string text = dvr_index_start_line(start);
  for (const DvrIndexEntry& e : r.entries[static_cast<std::size_t>(r.last_file)]) {
    text += dvr_index_entry_line(e.timestamp, e.offset);
  }
  const std::string name = dvr_index_name(n_, r.last_file);
  bool ok = false;
  {
    std::lock_guard<std::mutex> l(timeshift_lock());
    // replace_file's nonzero result counts as success. The lock keeps the rewrite apart from other
    // recorders' folder and index work.
    ok = replace_file(path_in(root_, name), text) != 0;
  }
  if (ok) return true;
  log_admin("System Message: Channel [%d] Open TV On Demand Index File =[%s] Error\n", n_, escape_controls(name).c_str());
  return false;
}

bool TimeshiftRecorder::index_at(int64_t rec_s) {
  // last_indexed_ moves only after a successful add, so after a failure due still reports the same
  // second as due.
  if (!files_->add_entry(rec_s, wall_seconds())) return false;
  last_indexed_ = rec_s;
  return true;
}

void TimeshiftRecorder::finish() {
  // The null checks let finish run before the first start and more than once, as the destructor
  // and the thread both call it.
  if (files_) files_->close();
  if (table_) table_->recording.store(0);
}

TimeshiftRecorder::Follow TimeshiftRecorder::look(const RealBufferPtr& ring, bool flv, uint32_t connection) {
  // The checks run in order: ending the thread wins, then a status other than on or a changed
  // connection count (a reconnect), then a changed format, and finally a replaced ring all give
  // kAgain.
  if (should_end_()) return kEnd;
  const ChannelRuntime& rt = ch_->rt;
  if (rt.nChannel_Status.load() != kStatusOn || rt.connections.load() != connection) return kAgain;
  if (timeshift_stream_format(*ch_) != (flv ? kRecordFlv : kRecordTs)) return kAgain;
  return (flv ? rt.flv_ring() : rt.ring()) == ring ? kGoOn : kAgain;
}

}  // namespace kx
