// The time-shift recording of a delay or dvr channel as its recorder publishes it for the
// time-shift players: four rotating media files, each with an index of
// {recording second, byte offset} entries, one entry per recording period.
//
// One writer (the channel's recorder), any number of readers, no lock: an entry's two
// fields are stored before the count that makes it visible, and a reader keeps the
// shared_ptr it took, so the table is never freed under it. A recorder that starts again
// publishes a new table.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kx {

constexpr int kDvrFiles = 4;
enum DvrFormat : int { kDvrTs = 0, kDvrFlv = 1 };

struct DvrEntry {
  std::atomic<int64_t> timestamp{0};  // recording time, seconds
  std::atomic<int64_t> offset{0};     // byte offset of the entry in the media file
};

struct DvrFile {
  std::unique_ptr<DvrEntry[]> entries;  // DvrTable::max_index of them
  std::atomic<int64_t> count{0};        // entries written; stored after their fields
  std::atomic<int> completed{0};        // closed by a rotation: no more data comes
  std::atomic<int> open{0};             // the recorder has its media file open
  std::atomic<int> format{kDvrTs};      // the form the file was recorded in

  // Reads entry i (i < count as read before, with acquire order).
  int64_t ts(int64_t i) const { return entries[i].timestamp.load(std::memory_order_relaxed); }
  int64_t off(int64_t i) const { return entries[i].offset.load(std::memory_order_relaxed); }
  int64_t size() const { return count.load(std::memory_order_acquire); }
};

struct DvrTable {
  DvrTable(int channel_no, int max, int period, int fmt)
      : channel(channel_no), max_index(max), period_s(period), format(fmt) {
    for (DvrFile& f : files) f.entries = std::make_unique<DvrEntry[]>(static_cast<size_t>(max));
  }
  // Fixed for the table's life.
  const int channel;    // 1-based channel number
  const int max_index;  // nMax_Time_Shift_Index_No: entries per file
  const int period_s;   // seconds between two entries
  const int format;     // what this run records: kDvrTs or kDvrFlv
  std::array<DvrFile, kDvrFiles> files;

  std::atomic<int> cur_index{0};  // nDVR_TimeStamp_Offset_Table_Cur_Index: the file being recorded
  // The wall-clock second of recording time 0 (ulChannel_DVR_Dealy_StartTime): a wall-clock
  // second u is recording second u - start_time.
  std::atomic<int64_t> start_time{0};
  std::atomic<int> recording{0};  // 1 while the recorder writes into cur_index

  // Appends {ts, off} to file i; only the recorder calls it.
  void add(int i, int64_t ts, int64_t off) {
    DvrFile& f = files[static_cast<size_t>(i)];
    const int64_t n = f.count.load(std::memory_order_relaxed);
    if (n >= max_index) return;
    f.entries[n].timestamp.store(ts, std::memory_order_relaxed);
    f.entries[n].offset.store(off, std::memory_order_relaxed);
    f.count.store(n + 1, std::memory_order_release);
  }
  // Empties file i before it is recorded again; only the recorder calls it.
  void clear(int i) {
    DvrFile& f = files[static_cast<size_t>(i)];
    f.count.store(0, std::memory_order_release);
    f.completed.store(0);
  }
};
using DvrTablePtr = std::shared_ptr<DvrTable>;

// The folder of every channel's recording and the file names in it, relative to the
// working folder: "tv_program_archive/CH5/ch_5_time_shift_2.ts" (".flv" for FLV
// recordings) and "...ch_5_time_shift_2.idx".
inline constexpr const char* kDvrFolder = "tv_program_archive";
inline std::string dvr_channel_folder(int channel_no) {
  return std::string(kDvrFolder) + "/CH" + std::to_string(channel_no);
}
inline std::string dvr_file_stem(int channel_no, int file_index) {
  return dvr_channel_folder(channel_no) + "/ch_" + std::to_string(channel_no) + "_time_shift_" +
         std::to_string(file_index);
}
inline std::string dvr_media_name(int channel_no, int file_index, int format) {
  return dvr_file_stem(channel_no, file_index) + (format == kDvrFlv ? ".flv" : ".ts");
}
inline std::string dvr_index_name(int channel_no, int file_index) {
  return dvr_file_stem(channel_no, file_index) + ".idx";
}

}  // namespace kx
