#include "players/dvr_follower.h"

#include <utility>

namespace kx {

DvrFollower::DvrFollower(DvrTablePtr table, std::string work_dir)
    : t_(std::move(table)), work_dir_(std::move(work_dir)) {}

std::string DvrFollower::path_of(int file) const {
  const int fmt = t_->files[static_cast<std::size_t>(file)].format.load();
  const std::string name = dvr_media_name(t_->channel, file, fmt);
  return work_dir_.empty() ? name : work_dir_ + "/" + name;
}

int DvrFollower::format() const { return t_->files[static_cast<std::size_t>(file_)].format.load(); }

bool DvrFollower::open(int file, int64_t offset) {
  if (file < 0 || file >= kDvrFiles || offset < 0) return false;
  file_ = file;
  path_ = path_of(file);
  const DvrFile& d = t_->files[static_cast<std::size_t>(file)];
  first_ts_ = d.size() > 0 ? d.ts(0) : -1;
  f_.close();
  if (!f_.open(path_, File::kRead) || !f_.seek(offset)) {
    f_.close();
    return false;
  }
  pos_ = offset;
  ++opened_;
  return true;
}

void DvrFollower::adopt(DvrTablePtr table) {
  if (table && table->channel == t_->channel) t_ = std::move(table);
}

bool DvrFollower::overwritten() const {
  const DvrFile& d = t_->files[static_cast<std::size_t>(file_)];
  if (first_ts_ < 0) return false;  // opened before its first entry: nothing to compare
  return d.size() == 0 || d.ts(0) != first_ts_;
}

bool DvrFollower::being_recorded() const {
  const DvrFile& d = t_->files[static_cast<std::size_t>(file_)];
  return t_->cur_index.load() == file_ && d.completed.load() == 0;
}

bool DvrFollower::recorded_now() const {
  return f_.is_open() && being_recorded() && !overwritten() && f_.size() >= pos_;
}

DvrFollower::Read DvrFollower::read(uint8_t* buf, std::size_t len, std::size_t unit, int64_t& n) {
  n = 0;
  if (!f_.is_open()) return Read::kFileDone;
  if (unit == 0 || unit > len) unit = 1;
  if (overwritten()) return Read::kFileDone;
  const int64_t got = f_.read(buf, len - len % unit);
  if (got < 0) return Read::kError;
  const int64_t whole = got - got % static_cast<int64_t>(unit);
  if (whole < got && !f_.seek(pos_ + whole)) return Read::kError;  // the rest comes again
  // Bytes read after a rewrite began belong to another recording: not handed out.
  if (overwritten()) return Read::kFileDone;
  if (whole > 0) {
    pos_ += whole;
    n = whole;
    return Read::kData;
  }
  // At the end: a file rewritten shorter than where we stand is finished for us too.
  if (f_.size() < pos_) return Read::kFileDone;
  return being_recorded() ? Read::kWait : Read::kFileDone;
}

DvrFollower::Next DvrFollower::next_file() {
  const int next = (file_ + 1) % kDvrFiles;
  const DvrFile& d = t_->files[static_cast<std::size_t>(next)];
  const DvrFile& cur = t_->files[static_cast<std::size_t>(file_)];
  // Until the recorder has begun it again, the next file holds the oldest recording.
  if (d.size() == 0) return Next::kNotYet;
  const int64_t cur_first = first_ts_ >= 0 ? first_ts_ : (cur.size() > 0 ? cur.ts(0) : -1);
  if (cur_first >= 0 && d.ts(0) <= cur_first) return Next::kNotYet;
  if (!open(next, 0)) return Next::kNoName;
  return Next::kOpened;
}

}  // namespace kx
