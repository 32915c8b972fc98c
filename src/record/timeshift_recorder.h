// One channel's time-shift recording: Start (folders, geometry, the continuation of an
// earlier recording or a fresh file), then the recording of the channel's Real Buffer
// (MPEG-TS) or FLV tag ring into the rotating files, until the channel goes off, its
// ring changes or the thread must end.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/os/sync.h"
#include "ingest/channel_info.h"
#include "players/flv_tag_assembler.h"
#include "record/timeshift_files.h"
#include "record/timeshift_index.h"

namespace kx {

inline constexpr int kRecordTs = 2, kRecordFlv = 1;  // the channel's input formats

// What the channel carries for the recorder: kRecordTs, kRecordFlv or 0 (nothing yet).
int timeshift_stream_format(const Channel_Info& ch);

// The geometry of the channel's type: delay from its delay, dvr from record_minutes.
DvrGeometry timeshift_geometry(const ChannelDef& def, int record_minutes);

class TimeshiftRecorder {
 public:
  enum Follow { kGoOn, kAgain, kEnd, kFailed };

  // root: the working folder; should_end is polled at least every 200 ms; stop cuts the
  // recorder's waits short.
  TimeshiftRecorder(std::shared_ptr<Channel_Info> ch, std::string root, int record_minutes,
                    std::function<bool()> should_end, const Stop& stop);
  ~TimeshiftRecorder() { finish(); }

  // Start: publishes the channel's table. false (logged) when a file cannot be opened.
  bool start(int format);
  // Records until the channel goes off or changes (kAgain), the thread must end (kEnd)
  // or a file cannot be opened (kFailed).
  Follow follow_ts(const RealBufferPtr& ring, uint32_t connection);
  Follow follow_flv(const RealBufferPtr& ring, uint32_t connection);
  // Closes the files; the table stays published with recording 0.
  void finish();

  const DvrTablePtr& table() const { return table_; }
  int64_t recording_second() const { return rec_s_; }

 private:
  bool recover(const DvrGeometry& g, int64_t now);
  bool fresh(int64_t now);
  void expire();
  std::array<DvrFoundFile, kDvrFiles> scan(int max_index) const;
  void load(const DvrRecovery& r);
  void log_gap(const DvrRecovery& r, int64_t last_start) const;
  Follow look(const RealBufferPtr& ring, bool flv, uint32_t connection);
  bool due(int64_t rec_s) const { return rec_s - last_indexed_ >= table_->period_s && rec_s > 0; }
  bool index_at(int64_t rec_s);
  bool rewrite_last_index(const DvrRecovery& r, int64_t start);
  struct FlvRun;
  Follow flv_wait_setup(const RealBufferPtr& ring, uint32_t connection, DecoderSetupPtr& setup);
  bool flv_place(FlvRun& r);
  bool flv_tag(FlvRun& r, const FlvRingTag& t);
  bool flv_drain(FlvRun& r);

  std::shared_ptr<Channel_Info> ch_;
  const std::string root_;
  const int record_minutes_;
  const std::function<bool()> should_end_;
  const Stop& stop_;
  const int n_;
  DvrTablePtr table_;
  std::unique_ptr<DvrRecordFiles> files_;
  int64_t offset_s_ = 0;      // recording second the new data starts at
  int64_t rec_s_ = 0;         // current recording second
  int64_t last_indexed_ = 0;  // recording second of the last entry
};

}  // namespace kx
