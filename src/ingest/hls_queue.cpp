// Which segments of a playlist read are new, and where the queue goes when the origin
// restarts.
#include "ingest/hls_queue.h"

#include <algorithm>
#include <cstdint>

namespace kx {

int HlsQueue::take(const M3uPlaylist& p, const HttpEndpoint& at) {
  restarted_ = false;
  skipped_ = dropped_ = unusable_ = 0;
  if (p.master || p.segments.empty()) return 0;
  if (p.vod) {
    // A VOD list plays through, then again from its start at the next read.
    if (!pending_.empty()) return 0;
    started_ = true;
    newest_ = p.segments.back().sequence;
    return queue(p, 0, at);
  }
  if (!started_) return start_near_edge(p, at);
  if (!p.has_sequence) return take_by_name(p, at);
  return take_by_sequence(p, at);
}

int HlsQueue::queue(const M3uPlaylist& p, std::size_t from, const HttpEndpoint& at) {
  int added = 0;
  for (std::size_t i = from; i < p.segments.size(); ++i) {
    const M3uSegment& s = p.segments[i];
    HlsQueued q;
    q.sequence = s.sequence;
    q.duration_ms = s.duration_ms;
    if (!m3u_resolve(at, s.uri, q.at)) {
      ++unusable_;
      continue;
    }
    pending_.push_back(std::move(q));
    ++added;
  }
  // A source that lists faster than it can be fetched is followed at its live edge.
  while (pending_.size() > kMaxPending) {
    pending_.pop_front();
    ++dropped_;
  }
  return added;
}

int HlsQueue::start_near_edge(const M3uPlaylist& p, const HttpEndpoint& at) {
  pending_.clear();
  started_ = true;
  stale_ = 0;
  newest_ = p.segments.back().sequence;
  remember_names(p);
  const std::size_t n = p.segments.size();
  return queue(p, n > kLiveStart ? n - kLiveStart : 0, at);
}

int HlsQueue::take_by_sequence(const M3uPlaylist& p, const HttpEndpoint& at) {
  const uint64_t last = p.segments.back().sequence;
  if (last < newest_) {
    // Backwards: a stale copy when by little and not for long, else a restarted origin
    // whose numbers will not reach ours again soon.
    ++stale_;
    if (stale_ < kStaleReads && newest_ - last <= p.segments.size()) return 0;
    restarted_ = true;
    return start_near_edge(p, at);
  }
  stale_ = 0;
  remember_names(p);
  if (last == newest_) return 0;
  const uint64_t first = p.segments.front().sequence;
  std::size_t from = 0;
  if (first <= newest_) {
    from = static_cast<std::size_t>(newest_ - first + 1);
  } else {
    skipped_ = static_cast<std::size_t>(std::min<uint64_t>(first - newest_ - 1, SIZE_MAX));
  }
  newest_ = last;
  return queue(p, from, at);
}

int HlsQueue::take_by_name(const M3uPlaylist& p, const HttpEndpoint& at) {
  // Without sequence numbers a segment is new when the previous read did not list it.
  auto known = [this](const M3uSegment& s) {
    const std::string k = m3u_segment_key(s.uri);
    return names_.count(k) != 0;
  };
  std::size_t from = p.segments.size();
  for (std::size_t i = p.segments.size(); i-- > 0;) {
    if (known(p.segments[i])) break;
    from = i;
  }
  if (from == 0 && !known(p.segments[0])) {
    // Nothing of the previous read is left: another stream, begun near its edge.
    restarted_ = true;
    return start_near_edge(p, at);
  }
  remember_names(p);
  return queue(p, from, at);
}

void HlsQueue::remember_names(const M3uPlaylist& p) {
  names_.clear();
  if (p.has_sequence) return;  // sequence numbers tell the segments apart
  for (const M3uSegment& s : p.segments) names_.insert(m3u_segment_key(s.uri));
}

}  // namespace kx
