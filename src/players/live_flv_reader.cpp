/*
 * Feeds a live FLV player from a channel's ring of entries. It moves between three states:
 * searching for a keyframe entry to start at, following the ring in batches, and waiting out an
 * input outage. open picks where to start: the oldest entry for the channel's first player,
 * otherwise the ring's start point. Every start or restart then goes through a keyframe search
 * limited by kKeyframeWaitMs. The caller calls next_batch again and again. A lap that happens
 * while a batch is being gathered is reported on the call after that batch.
 */
#include "players/live_flv_reader.h"

#include <algorithm>

#include "core/log.h"
#include "core/os/time.h"
#include "ingest/channel_info.h"
#include "players/live_source.h"

namespace kx {

namespace {

constexpr int kRingWaitMs = 200;
constexpr int kCoalesceMs = 100;   // at the live edge, entries of this long go out together
constexpr int64_t kKeyframeWaitMs = 10000;  // a group of pictures longer than this has no start

}  // namespace

// from is first clamped into the window between the later of oldest and floor and the newest
// commit. The search then goes backwards to the window's start and afterwards forwards from from.
// Example: with oldest 10, commits 20 and from 25, from becomes 19, entries 19 down to 10 are
// tried, and the forward pass has nothing left. A failed peek ends the backward pass.
bool flv_find_keyframe(const RealBuffer& ring, uint64_t from, uint64_t floor, uint64_t& seq) {
  const uint64_t c = ring.commits(), old = std::max(ring.oldest(), floor);
  if (c == 0 || old >= c) return false;
  from = std::clamp(from, old, c - 1);
  EntryMeta m;
  // s starts one above from and is decremented before use, so the loop stops at old without
  // unsigned wrap-around even when old is 0.
  for (uint64_t s = from + 1; s > old;) {
    --s;
    if (!ring.peek(s, m)) break;
    if (m.keyframe_offset == 0) return (seq = s), true;
  }
  for (uint64_t s = from + 1; s < c; ++s)
    if (ring.peek(s, m) && m.keyframe_offset == 0) return (seq = s), true;
  return false;
}

LiveFlvReader::LiveFlvReader(std::shared_ptr<Channel_Info> ch, const SessionLog& log, int source_wait_ms)
    : ch_(std::move(ch)), log_(log), source_wait_ms_(source_wait_ms) {}

LiveFlvReader::~LiveFlvReader() = default;

bool LiveFlvReader::open() {
  ring_ = ch_->rt.flv_ring();
  if (!ring_ || !input_on(*ch_)) {
    log_("4. CH[%d] is OFF\n", log_.no);
    return false;
  }
  buf_ = live_batch_buffer();
  if (!buf_) return false;
  rd_ = std::make_unique<RingReader>(ring_);
  if (take_first_player(*ch_)) {
    log_("Username [%s] is the first player\n", log_.user);
    rd_->seek_oldest();
  } else {
    rd_->seek_start_point();
    log_("Username [%s] nHas_Data_Buffer_Size=[%d] nReal_Buffer_output_index=[%d]\n", log_.user, ring_->filled(),
         static_cast<int>(rd_->position() % static_cast<uint64_t>(ring_->size())));
  }
  // Floor 0: any entry still in the ring may be the start.
  restart_at_keyframe(rd_->position(), 0);
  return true;
}

void LiveFlvReader::restart_at_keyframe(uint64_t from, uint64_t floor) {
  from_ = from;
  floor_ = floor;
  deadline_ = mono_ms() + kKeyframeWaitMs;
  state_ = State::kKeyframe;
}

bool LiveFlvReader::ahead() const {
  if (!rd_) return false;
  const uint64_t seq = rd_->position(), c = ring_->commits(), old = ring_->oldest();
  // Example: oldest 100, commits 500 and position 250 give 150 > 100, so the result is true.
  return seq >= old && c >= old && seq - old > (c - old) / 4;
}

LiveFlvReader::Next LiveFlvReader::next_batch(Batch& out) {
  out = Batch{};
  if (lap_pending_) {
    lap_pending_ = false;
    return Next::kLapped;
  }
  // Outside an outage, a stopped input ends the player when no waiting is allowed or input_ended
  // says so. Otherwise it starts an outage that lasts up to source_wait_ms_.
  if (state_ != State::kOutage && !input_on(*ch_)) {
    if (source_wait_ms_ <= 0 || input_ended(*ch_)) return log_("1. CH[%d] is OFF\n", log_.no), Next::kOff;
    state_ = State::kOutage;
    deadline_ = mono_ms() + source_wait_ms_;
    return Next::kWait;
  }
  switch (state_) {
    case State::kKeyframe: return find_keyframe();
    case State::kFollow: return follow(out);
    case State::kOutage: return outage();
  }
  return Next::kOff;
}

LiveFlvReader::Next LiveFlvReader::find_keyframe() {
  uint64_t seq = 0;
  if (flv_find_keyframe(*ring_, from_, floor_, seq)) {
    rd_->seek(seq);
    state_ = State::kFollow;
    gathered_ = false;
    // The keyframe's slot in the ring, carried by the first non-empty batch that follows.
    start_index_ = static_cast<int>(seq % static_cast<uint64_t>(ring_->size()));
    return Next::kWait;
  }
  if (mono_ms() > deadline_) {
    log_("Username [%s] CH[%d] Can not Find Keyframe\n", log_.user, log_.no);
    return Next::kOff;
  }
  // Nothing found yet: wait up to kRingWaitMs for a new commit, then search again on the next call
  // until deadline_.
  ring_->wait_beyond(ring_->commits(), kRingWaitMs);
  return Next::kWait;
}

void LiveFlvReader::mark_start(Batch& out) {
  // Only the first non-empty batch after a keyframe search is marked. Clearing start_index_ leaves
  // later batches unmarked.
  if (start_index_ < 0 || out.bytes <= 0) return;
  out.from_keyframe = true;
  out.start_index = start_index_;
  start_index_ = -1;
}

LiveFlvReader::Next LiveFlvReader::follow(Batch& out) {
  int bytes = 0, n = 0;
  while (n < kLiveBatchEntries) {
    int len = 0;
    const RingReader::Result r = rd_->next(buf_.get() + bytes, len);
    if (r == RingReader::kCaughtUp) break;
    if (r == RingReader::kLapped) {
      // What would come next is gone: again from a keyframe. What was gathered before
      // the lap is whole and goes out first; the lap is said on the next call.
      restart_at_keyframe(rd_->position(), 0);
      out.data = buf_.get();
      out.bytes = bytes;
      mark_start(out);
      lap_pending_ = bytes > 0;
      return bytes > 0 ? Next::kData : Next::kLapped;
    }
    bytes += len;
    ++n;
  }
  out.data = buf_.get();
  out.bytes = bytes;
  if (n > 0) {
    mark_start(out);
    gathered_ = false;
    return Next::kData;
  }
  // The first empty pass asks the caller to pause kCoalesceMs so that entries arriving in the
  // meantime go out together. The next empty pass waits on the ring instead.
  if (!gathered_) {
    gathered_ = true;
    out.pause_ms = kCoalesceMs;
    return Next::kWait;
  }
  // If the wait times out and the channel now publishes a different ring, this ring will get
  // nothing more.
  if (!rd_->wait(kRingWaitMs) && ch_->rt.flv_ring() != ring_) {
    // The input started over with a new ring: this one gets nothing more.
    if (source_wait_ms_ <= 0) return log_("2.1 CH[%d] is OFF\n", log_.no), Next::kOff;
    state_ = State::kOutage;
    deadline_ = mono_ms() + source_wait_ms_;
  }
  return Next::kWait;
}

LiveFlvReader::Next LiveFlvReader::outage() {
  if (input_ended(*ch_)) return log_("1. CH[%d] is OFF\n", log_.no), Next::kOff;
  RealBufferPtr now = ch_->rt.flv_ring();
  if (now && input_on(*ch_)) {
    // A new ring is read from its oldest entry with no floor. The same ring resumes at the
    // reader's position, and the floor stops the keyframe search from going back over what was
    // sent.
    if (now != ring_) {
      ring_ = std::move(now);
      rd_ = std::make_unique<RingReader>(ring_);
      rd_->seek_oldest();
      floor_ = 0;
    } else {
      floor_ = rd_->position();  // what is behind was sent already
    }
    restart_at_keyframe(rd_->position(), floor_);
    return Next::kWait;
  }
  // If the input does not come back, the outage ends the player at deadline_; until then, sleep
  // and check again.
  if (mono_ms() >= deadline_) return log_("1. CH[%d] is OFF\n", log_.no), Next::kOff;
  sleep_ms(kRingWaitMs);
  return Next::kWait;
}

}  // namespace kx
