/*
 * Writes one channel's time-shift media and index files. Media bytes gather in a 256 KiB buffer
 * and go out through write_all, which carries on after short writes and stops at the first
 * failure; index lines go straight through write_all. begin_fresh and continue_file close what is
 * open, then open the pair for file i. add_entry flushes before it takes the byte count, so each
 * entry's offset is where the data on disk ends. A mutex-guarded map, shared by every recorder in
 * the process, keeps each channel's wall second of its last entry.
 */
#include "record/timeshift_files.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "record/timeshift_index.h"
#include "record/timeshift_lock.h"

namespace kx {

namespace {

constexpr std::size_t kWriteBlock = std::size_t{256} << 10;

// Atomic so a test can swap the write call while recorder threads load it; null selects
// real_write.
std::atomic<DvrWriteFn> g_write_fn{nullptr};
int64_t real_write(File& f, const void* data, std::size_t len) { return f.write_some(data, len); }

std::mutex g_walls_lock;
// Keyed by channel number, it outlives every DvrRecordFiles; only timeshift_forget_entry_walls
// empties it.
std::map<int, int64_t> g_walls;

}  // namespace

void set_timeshift_write_for_tests(DvrWriteFn fn) { g_write_fn.store(fn); }

int64_t timeshift_last_entry_wall(int channel_no) {
  std::lock_guard<std::mutex> l(g_walls_lock);
  auto it = g_walls.find(channel_no);
  return it == g_walls.end() ? 0 : it->second;
}

void timeshift_note_entry_wall(int channel_no, int64_t wall) {
  std::lock_guard<std::mutex> l(g_walls_lock);
  g_walls[channel_no] = wall;
}

void timeshift_forget_entry_walls() {
  std::lock_guard<std::mutex> l(g_walls_lock);
  g_walls.clear();
}

DvrRecordFiles::DvrRecordFiles(DvrTablePtr table, std::string root)
    : t_(std::move(table)), root_(std::move(root)), ch_(t_->channel) {
  buf_.reserve(kWriteBlock);
}

// The whole buffer, a short write going on where it stopped. A failed write (a full
// disk, an I/O error) drops the rest and is logged once per file; the recording and the
// channel's live output go on.
std::size_t DvrRecordFiles::write_all(File& f, const std::string& path, const void* data, std::size_t n, bool& logged) {
  DvrWriteFn fn = g_write_fn.load();
  if (!fn) fn = real_write;
  std::size_t done = 0;
  // A closed file writes nothing and returns 0.
  while (f.is_open() && done < n) {
    const int64_t k = fn(f, static_cast<const uint8_t*>(data) + done, n - done);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    // An interrupted call is retried; any other zero or negative result ends the loop, so done may
    // be below n.
    if (k < 0 && errno == EINTR) continue;
    ++write_errors_;
    if (!logged) {
      if (k == 0) {
        log_admin("System Warning: TV_On_Demand_Thread: CH [%d] Record Filename: [%s] worng length\n", ch_,
                  escape_controls(path).c_str());
      } else {
        log_admin("System Warning: TV_On_Demand_Thread: CH [%d] Record Filename: [%s] errno [%d]\n", ch_,
                  escape_controls(path).c_str(), errno);
      }
    }
    // It stays set for the rest of this file; open_index and open_media reset it.
    logged = true;
    break;
  }
  return done;
}

void DvrRecordFiles::flush() {
  if (buf_.empty()) return;
  // Bytes that did not reach the file are not counted: entries never point past its end.
  written_ += static_cast<int64_t>(write_all(media_, media_path_, buf_.data(), buf_.size(), media_logged_));
  buf_.clear();
}

void DvrRecordFiles::write(const uint8_t* p, std::size_t n) {
  if (!media_.is_open() || n == 0) return;
  // With 200 KiB buffered and n of 100 KiB, the 200 KiB goes out first and the 100 KiB is kept.
  if (buf_.size() + n > kWriteBlock) flush();
  buf_.insert(buf_.end(), p, p + n);
  // A piece of kWriteBlock or more is inserted whole, then flushed at once.
  if (buf_.size() >= kWriteBlock) flush();
}

void DvrRecordFiles::write_index_line(const std::string& line) {
  write_all(index_, index_path_, line.data(), line.size(), index_logged_);
}

bool DvrRecordFiles::open_index(int i, File::Mode mode) {
  index_path_ = root_ + "/" + dvr_index_name(ch_, i);
  index_logged_ = false;
  bool ok = false;
  {
    // The lock is shared with every channel's recorder.
    std::lock_guard<std::mutex> l(timeshift_lock());
    ok = index_.open(index_path_, mode);
  }
  if (!ok) {
    log_admin("System Message: Channel [%d] Open TV On Demand Index File =[%s] Error\n", ch_,
              escape_controls(dvr_index_name(ch_, i)).c_str());
  }
  return ok;
}

bool DvrRecordFiles::open_media(int i, bool append) {
  const std::string name = dvr_media_name(ch_, i, t_->format);
  media_path_ = root_ + "/" + name;
  media_logged_ = false;
  buf_.clear();
  written_ = 0;
  if (append && media_.open(media_path_, File::kAppend)) {
    // The count goes on from the old size, so new offsets follow the old data; a negative size
    // counts as 0.
    written_ = std::max<int64_t>(media_.size(), 0);
  } else {
    if (append) log_admin("System Message: Channel [%d] Re-Create new TV On Demand File =[%s]\n", ch_, escape_controls(name).c_str());
    if (!media_.open(media_path_, File::kWriteTruncate)) {
      log_admin("System Message: Channel [%d] Open TV On Demand File =[%s] Error\n", ch_, escape_controls(name).c_str());
      return false;
    }
  }
  log_admin("Channel [%d] Open TV On Demand File : [%s]\n", ch_, escape_controls(name).c_str());
  // The table's file is marked open in this format only after the media file opened.
  DvrFile& f = t_->files[static_cast<std::size_t>(i)];
  f.format.store(t_->format);
  f.open.store(1);
  return true;
}

bool DvrRecordFiles::begin_fresh(int i, int64_t rec_s, int64_t now) {
  close();
  cur_ = i;
  t_->clear(i);
  if (!open_index(i, File::kWriteTruncate)) return false;
  if (!open_media(i, false)) return false;
  // Bumped only after both files opened; callers compare generation() to see that a new file needs
  // its header again.
  ++gen_;
  write_index_line(dvr_index_start_line(now));
  write_index_line(dvr_index_entry_line(rec_s, 0));
  t_->add(i, rec_s, 0);
  t_->cur_index.store(i);
  timeshift_note_entry_wall(ch_, now);
  return true;
}

bool DvrRecordFiles::continue_file(int i) {
  close();
  cur_ = i;
  if (!open_index(i, File::kAppend)) return false;
  if (!open_media(i, true)) return false;
  t_->cur_index.store(i);
  return true;
}

bool DvrRecordFiles::add_entry(int64_t rec_s, int64_t now) {
  DvrFile& f = t_->files[static_cast<std::size_t>(cur_)];
  // With max_index 60, the 61st entry goes to file (cur_ + 1) % kDvrFiles instead, so file 3 wraps
  // to 0.
  if (f.size() >= t_->max_index) {
    // The file is full: the next one (the oldest) is recorded over.
    close();
    f.completed.store(1);
    return begin_fresh((cur_ + 1) % kDvrFiles, rec_s, now);
  }
  // Flushing first makes written_ cover the buffered bytes that reached disk.
  flush();
  write_index_line(dvr_index_entry_line(rec_s, written_));
  t_->add(cur_, rec_s, written_);
  timeshift_note_entry_wall(ch_, now);
  log_admin("CH=[%d] File=[%d] index=[%lld],TimeStamp = [%lld] Offset= [%lld]\n", ch_, cur_,
            static_cast<long long>(f.size() - 1), static_cast<long long>(rec_s), static_cast<long long>(written_));
  return true;
}

void DvrRecordFiles::close() {
  // With nothing open there is no log and the table is left as it is.
  if (!media_.is_open() && !index_.is_open()) return;
  flush();
  const std::string name = dvr_media_name(ch_, cur_, t_->format);
  media_.close();
  index_.close();
  t_->files[static_cast<std::size_t>(cur_)].open.store(0);
  log_admin("Channel [%d] Close TV On Demand File : [%s]\n", ch_, escape_controls(name).c_str());
}

}  // namespace kx
