// The segment queue of an HLS source: which segments of each playlist read are new and
// in what order they play. A live source starts near its live edge, never plays a
// segment twice (segments are told apart by media sequence number, or, for a playlist
// that gives none, by name against the previous read), and starts again near the edge
// when the origin restarts its numbering. A VOD playlist plays in a loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "ingest/m3u_playlist.h"
#include "net/http_client.h"

namespace kx {

struct HlsQueued {
  uint64_t sequence = 0;
  int duration_ms = 0;
  HttpEndpoint at;  // where it is fetched from
};

class HlsQueue {
 public:
  static constexpr std::size_t kLiveStart = 3;     // segments played at most from a first read
  static constexpr std::size_t kMaxPending = 100;  // beyond, the oldest are dropped
  // Reads that go backwards by less than the listed count are taken for a stale copy
  // (a cache in front of the origin) this many times before they count as a restart.
  static constexpr int kStaleReads = 3;

  // Takes a media playlist read from `at` (after redirects); returns how many segments
  // it queued. URIs that cannot be resolved are left out and counted in unusable().
  int take(const M3uPlaylist& p, const HttpEndpoint& at);

  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }
  const HlsQueued& front() const { return pending_.front(); }
  void pop() { pending_.pop_front(); }

  bool started() const { return started_; }
  uint64_t newest() const { return newest_; }
  // What the last take() did besides queueing.
  bool restarted() const { return restarted_; }  // the numbering went back: edge again
  std::size_t skipped() const { return skipped_; }  // listed ones gone before they were queued
  std::size_t dropped() const { return dropped_; }  // queued ones dropped for the bound
  std::size_t unusable() const { return unusable_; }

 private:
  int queue(const M3uPlaylist& p, std::size_t from, const HttpEndpoint& at);
  int start_near_edge(const M3uPlaylist& p, const HttpEndpoint& at);
  int take_by_name(const M3uPlaylist& p, const HttpEndpoint& at);
  int take_by_sequence(const M3uPlaylist& p, const HttpEndpoint& at);
  void remember_names(const M3uPlaylist& p);

  std::deque<HlsQueued> pending_;
  bool started_ = false;
  uint64_t newest_ = 0;  // the newest sequence queued (or passed over)
  int stale_ = 0;
  std::unordered_set<std::string> names_;  // the segment keys of the previous read (no sequence)
  bool restarted_ = false;
  std::size_t skipped_ = 0, dropped_ = 0, unusable_ = 0;
};

}  // namespace kx
