// HLS playlists on arbitrary bytes, and the segment queue fed with them. Input: one byte
// cutting the input into two playlists (two reads of the same source), then the text.
// Checks: a master lists no segments; segment numbers run on by one from the first;
// resolved URIs keep their bounds and hold no control character; a key is a prefix of
// its path; the queue stays bounded and never queues a sequence number twice across reads
// unless it said it restarted.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/log.h"
#include "ingest/hls_queue.h"
#include "ingest/m3u_playlist.h"
#include "net/http_answer.h"

namespace {

void check_playlist(const kx::M3uPlaylist& p, kx::M3uError err) {
  if (err == kx::M3uError::kNotPlaylist || err == kx::M3uError::kTooLarge) return;
  if (p.master && !p.segments.empty()) std::abort();
  if (p.master != !p.variants.empty()) std::abort();
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    if (p.segments[i].sequence != p.media_sequence + i) std::abort();
    if (p.segments[i].duration_ms < 0) std::abort();
  }
}

void check_resolve(std::string_view uri) {
  const kx::HttpEndpoint at{"origin.example", 8080, "live/index.m3u8", "u:p"};
  kx::HttpEndpoint out;
  if (!kx::m3u_resolve(at, uri, out)) return;
  if (out.path.size() > kx::kHttpPathMax || out.host.size() > kx::kHttpHostMax) std::abort();
  if (out.port < 1 || out.port > 65535 || out.host.empty()) std::abort();
  for (char c : out.path + out.host)
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  const std::string key = kx::m3u_segment_key(out.path);
  if (out.path.compare(0, key.size(), key) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx::log_set_mode(kx::Sink::Admin, 0);
  kx::log_set_mode(kx::Sink::System, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t cut = static_cast<std::size_t>(data[0]) * (size - 1) / 255;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view reads[2] = {text.substr(0, cut), text.substr(cut)};
  const kx::HttpEndpoint at{"origin.example", 80, "live/index.m3u8", ""};
  kx::HlsQueue q;
  std::set<uint64_t> queued;
  for (std::string_view r : reads) {
    kx::M3uPlaylist p;
    const kx::M3uError err = kx::parse_m3u(r, p);
    check_playlist(p, err);
    for (const kx::M3uSegment& s : p.segments) check_resolve(s.uri);
    for (const std::string& v : p.variants) check_resolve(v);
    if (err != kx::M3uError::kNone) continue;
    const std::size_t before = q.size();
    const int added = q.take(p, at);
    if (added < 0 || q.size() > kx::HlsQueue::kMaxPending) std::abort();
    if (q.size() + q.dropped() != before + static_cast<std::size_t>(added) && !q.restarted()) std::abort();
    if (q.restarted() || p.vod || !p.has_sequence) queued.clear();
    while (!q.empty()) {
      if (p.has_sequence && !p.vod && !queued.insert(q.front().sequence).second) std::abort();
      q.pop();
    }
  }
  return 0;
}
