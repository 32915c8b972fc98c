// A time-shift player's read position in a channel's recording: one media file of the
// four at a time, read on while the recorder still writes it, then the next file of the
// ring. No socket and no sleeping: the caller waits when told to and asks again.
//
// A file the recorder overwrites under the reader (a rotation onto the oldest file) is
// noticed by its index (emptied, or a new first entry) or by a size below the read
// position; the reader then leaves it as finished and goes on with the next file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/os/file.h"
#include "ingest/dvr_table.h"

namespace kx {

class DvrFollower {
 public:
  enum class Read {
    kData,      // n bytes read
    kWait,      // at the end of the file being recorded: wait, then read on
    kFileDone,  // this file has nothing more: call next_file
    kError,     // a read error (errno set)
  };
  enum class Next {
    kOpened,    // the next file is open at its start
    kNotYet,    // it has not been begun (or not rewritten) yet: wait and ask again
    kNoName,    // its media file is not there although its index is
  };

  // The folder the file names are taken relative to ("" for the process's own).
  DvrFollower(DvrTablePtr table, std::string work_dir);

  // Opens file i of the ring at offset; false when it cannot be opened or sought.
  bool open(int file, int64_t offset);
  // Reads up to len bytes. unit: reads end on a multiple of it (bytes of an unfinished
  // unit at the end of a file being written are left for the next read); 1 for none.
  Read read(uint8_t* buf, std::size_t len, std::size_t unit, int64_t& n);
  // Moves on to the file after the current one, once the recorder has begun it.
  Next next_file();
  // A recorder that started again publishes a new table for the same files.
  void adopt(DvrTablePtr table);

  // The current file is the one the recorder writes (after adopt: perhaps again).
  // Never for a file rewritten under the reader.
  bool recorded_now() const;
  int file() const { return file_; }
  // Counts the files opened: a reader that keeps bytes of a file sees when it changed.
  int64_t opened() const { return opened_; }
  // Gives up the rest of the current file (damaged): the next read goes on with the next file.
  void leave() { f_.close(); }
  int64_t position() const { return pos_; }
  const std::string& path() const { return path_; }
  const DvrTablePtr& table() const { return t_; }
  int format() const;

 private:
  std::string path_of(int file) const;
  bool overwritten() const;
  bool being_recorded() const;

  DvrTablePtr t_;
  std::string work_dir_;
  File f_;
  std::string path_;
  int file_ = 0;
  int64_t pos_ = 0;
  int64_t first_ts_ = -1;
  int64_t opened_ = 0;  // the file's first entry when opened: a new one means rewritten
};

}  // namespace kx
