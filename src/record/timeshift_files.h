// The files of a channel's time-shift recording while it is written: the media file and
// the index file of the table's current file, with the table entries that go with them,
// and the rotation over the four files. One per recorder thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "ingest/dvr_table.h"

namespace kx {

// The write call of the media and index files; tests put short writes and a full disk in
// its place.
using DvrWriteFn = int64_t (*)(File& file, const void* data, std::size_t len);
void set_timeshift_write_for_tests(DvrWriteFn fn);  // nullptr: the real write

// The last wall-clock second an index entry of channel n was written in this run of the
// server (0: none); a restarted recorder measures the lost time from it.
int64_t timeshift_last_entry_wall(int channel_no);
void timeshift_note_entry_wall(int channel_no, int64_t wall);
void timeshift_forget_entry_walls();  // tests

class DvrRecordFiles {
 public:
  // root: the working folder, as a path the process can open.
  DvrRecordFiles(DvrTablePtr table, std::string root);
  ~DvrRecordFiles() { close(); }
  DvrRecordFiles(const DvrRecordFiles&) = delete;
  DvrRecordFiles& operator=(const DvrRecordFiles&) = delete;

  // Fresh file i: its entries cleared, the index begun with "<Starttime>" now and the
  // first entry {rec_s, 0}, the media file created. false (logged) when a file cannot be
  // opened.
  bool begin_fresh(int i, int64_t rec_s, int64_t now);
  // Goes on in file i of an earlier recording: both files opened for appending, its
  // entries already in the table. false (logged) when a file cannot be opened.
  bool continue_file(int i);
  // An entry {rec_s, end of the media written so far}; when the current file is full,
  // the next file is begun with it instead. false when that file cannot be opened.
  bool add_entry(int64_t rec_s, int64_t now);
  // Media bytes, gathered into large writes.
  void write(const uint8_t* p, std::size_t n);
  void flush();
  void close();  // both files, logged; the file is marked not open

  int current() const { return cur_; }
  bool is_open() const { return media_.is_open(); }
  int64_t offset() const { return written_ + static_cast<int64_t>(buf_.size()); }
  const std::string& media_path() const { return media_path_; }
  uint64_t write_errors() const { return write_errors_; }
  uint64_t generation() const { return gen_; }  // fresh files begun so far

 private:
  bool open_index(int i, File::Mode mode);
  bool open_media(int i, bool append);
  std::size_t write_all(File& f, const std::string& path, const void* data, std::size_t n, bool& logged);
  void write_index_line(const std::string& line);

  DvrTablePtr t_;
  const std::string root_;
  const int ch_;
  int cur_ = 0;
  File media_, index_;
  std::string media_path_, index_path_;
  int64_t written_ = 0;  // bytes in the media file
  std::vector<uint8_t> buf_;
  bool media_logged_ = false;  // one warning per file for a full disk
  bool index_logged_ = false;
  uint64_t write_errors_ = 0;
  uint64_t gen_ = 0;
};

}  // namespace kx
