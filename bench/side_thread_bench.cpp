// What a channel's side threads cost: a 20 Mbit/s channel (1900 ring entries a second of
// generated TS with a PCR and a key frame every second) is committed in real time for a few
// seconds while one side thread follows the ring; the thread's own CPU time per second of
// wall time is the figure (`cpu_%` = per cent of one core).
#include <benchmark/benchmark.h>
#include <time.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/os/sync.h"
#include "core/os/time.h"
#include "ingest/channel_info.h"
#include "record/hls_segmenter.h"
#include "hls_stream.h"

namespace {

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

using SideRun = std::function<void(std::shared_ptr<kx::Channel_Info>, const std::string& dir,
                                   const std::function<bool()>& should_end, const kx::Stop& stop)>;

// Feeds `seconds` of a 20 Mbit/s channel to `run` on its own thread; the thread's CPU share.
double cpu_share(const SideRun& run, int seconds) {
  auto ch = std::make_shared<kx::Channel_Info>();
  ch->def.nChannel_No = 7;
  kx::RealBufferPtr ring = kx::make_real_buffer(4000, 6);
  ch->rt.set_ring(ring);
  ch->rt.nInput_Format.store(2);
  ch->rt.set_on();
  char tmpl[] = "/tmp/kx_side_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  std::atomic<bool> end{false};
  kx::Stop stop;
  std::atomic<int64_t> cpu{0};
  std::thread side([&] {
    run(ch, dir, [&] { return end.load(); }, stop);
    cpu = thread_cpu_ns();
  });
  kxrec::TsStream s;
  s.step_ms = 1;
  const int64_t t0 = kx::mono_ms();
  for (int tick = 1; tick <= seconds * 100; ++tick) {  // 10 ms steps, 19 entries each
    for (int i = 0; i < 19; ++i) {
      const std::vector<uint8_t> e = s.next();
      ring->commit(e.data(), static_cast<int>(e.size()));
    }
    const int64_t next = t0 + tick * 10;
    if (next > kx::mono_ms()) kx::sleep_ms(next - kx::mono_ms());
  }
  const int64_t wall_ms = kx::mono_ms() - t0;
  end = true;
  stop.set();
  side.join();
  if (dir != "/tmp") std::filesystem::remove_all(dir);
  return static_cast<double>(cpu.load()) / 1e6 / static_cast<double>(wall_ms);
}

void BM_HlsSegmenter20Mbit(benchmark::State& state) {
  double share = 0;
  for (auto _ : state)
    share = cpu_share([](auto ch, const std::string& dir, const auto& should_end,
                         const kx::Stop& stop) { kx::hls_segment(ch, dir, 2, should_end, stop); },
                      3);
  state.counters["cpu_%"] = share * 100;
}
BENCHMARK(BM_HlsSegmenter20Mbit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
