// The time-shift recorder's cost: a TS channel's ring drained into the rotating files by
// the real recording loop, as CPU seconds per second of a 20 Mbit/s channel.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/os/file.h"
#include "core/os/sync.h"
#include "core/os/time.h"
#include "ingest/channel_info.h"
#include "record/timeshift_recorder.h"

namespace {

constexpr int kEntries = 20000;          // 26 MB: ten seconds of a 20 Mbit/s channel
constexpr double kChannelBytes = 2.5e6;  // 20 Mbit/s

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seven packets: the first carries a PCR (the stream advances 4 ms an entry), the rest
// are payload of the same PID.
std::vector<uint8_t> entry(int64_t ms) {
  std::vector<uint8_t> e(7 * 188, 0xFF);
  for (int i = 0; i < 7; ++i) {
    uint8_t* p = e.data() + i * 188;
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
  }
  uint8_t* p = e.data();
  p[3] = 0x30;
  p[4] = 7;
  p[5] = 0x10;
  const uint64_t base = static_cast<uint64_t>(ms) * 90;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
  p[11] = 0;
  return e;
}

void BM_RecordTs(benchmark::State& state) {
  kx::log_set_mode(kx::Sink::Admin, 0);
  const std::string root = "/tmp/kx_timeshift_bench_" + std::to_string(kx::mono_ms());
  kx::make_dir(root);
  auto ch = std::make_shared<kx::Channel_Info>();
  ch->def.nChannel_No = 1;
  ch->def.nChannel_Type = kx::kTypeDelay;
  ch->def.delay_amount = 60;
  ch->rt.nInput_Format.store(kx::kRecordTs);
  double cpu = 0, bytes = 0;
  int64_t ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kx::RealBufferPtr ring = kx::make_real_buffer(kEntries + 10, 0);
    ch->rt.set_ring(ring);
    ch->rt.set_on();
    for (int i = 0; i < kEntries; ++i, ms += 4) {
      const std::vector<uint8_t> e = entry(ms);
      ring->commit(e.data(), static_cast<int>(e.size()));
    }
    kx::Stop stop;
    int64_t seen = -1;
    kx::DvrTablePtr t;
    // Ends at a look (every 200 ms) that finds no new entry: the ring is drained (the
    // reader starts a quarter into it, so three quarters are recorded).
    auto drained = [&] {
      int64_t n = 0;
      for (const kx::DvrFile& f : t->files) n += f.size();
      const bool same = n == seen;
      seen = n;
      return same;
    };
    kx::TimeshiftRecorder run(ch, root, 0, drained, stop);
    state.ResumeTiming();
    const double c0 = process_cpu_seconds();
    run.start(kx::kRecordTs);
    t = run.table();
    run.follow_ts(ring, ch->rt.connections.load());
    run.finish();
    cpu += process_cpu_seconds() - c0;
    bytes += kEntries * 0.75 * 7 * 188;
  }
  for (int i = 0; i < kx::kDvrFiles; ++i) {
    kx::remove_if_present(root + "/" + kx::dvr_index_name(1, i));
    kx::remove_if_present(root + "/" + kx::dvr_media_name(1, i, kx::kDvrTs));
  }
  state.counters["cpu_per_channel_s"] = cpu / (bytes / kChannelBytes);
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  kx::log_set_mode(kx::Sink::Admin, 1000);
}
BENCHMARK(BM_RecordTs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
