// The HLS source input: the playlist is read, its new segments queued (hls_queue.h), and
// the segments fetched in order, each whole, then released into the ring as entries of
// whole TS packets at the media rate: by the stream's PCRs, or by the segment's EXTINF
// spread over its bytes when it has none, a little ahead of real time. A segment arrives
// far faster than it plays and may be larger than the ring: written as it came, it
// would lap every player that follows the ring in real time. Between segments, and
// while there is none to fetch, the playlist is read again about once per target
// duration (at most 3 s apart), so a stream of short segments never runs dry.
#include "ingest/hls_input.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/os/time.h"
#include "core/text.h"
#include "formats/h264.h"
#include "formats/pacing.h"
#include "formats/ts_marks.h"
#include "ingest/hls_queue.h"
#include "ingest/m3u_playlist.h"
#include "ingest/ts_align.h"
#include "net/dns.h"
#include "net/http_client.h"
#include "net/socket.h"

namespace kx {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kSendTimeoutMs = 10000;
constexpr int64_t kSilenceMs = 10000;  // the receive time-out of TCP sources
constexpr int kRecvBufferBytes = 2 << 20;
constexpr int kMaxRedirects = 10;   // per request
constexpr int kMaxVariantHops = 4;  // master playlists naming master playlists
constexpr std::size_t kReadBytes = 16384;
constexpr int64_t kRefreshMaxMs = 3000;  // the playlist is read at least this often
constexpr int64_t kRefreshMinMs = 1000;
// With nothing left to play, playlist reads failing for this long end the pass (the next
// source URL is tried after the reconnection delay).
constexpr int64_t kRefreshFailMs = 30000;
constexpr int kSegmentFailsForLongWait = 5;
constexpr int64_t kSegmentFailWaitMs = 10000;
constexpr int64_t kSegmentFailLongWaitMs = 30 * 10000;
constexpr int kAvcSearchEntries = 4096;  // entries per pass searched for SPS/PPS
constexpr std::size_t kLogTextMax = 300;
// Released entries stand this far ahead of real time, so the players never starve while
// the next segment is fetched; far less than the ring holds, so they are never lapped.
constexpr int64_t kReleaseLeadMs = 1000;
// Later than this (a slow fetch, a stalled origin), the release starts its clock again
// rather than bursting out what it owes.
constexpr int64_t kReleaseMaxLateMs = 3000;
// One segment is held whole before its release: 64 MiB is over 80 Mbit/s for 6 s.
constexpr std::size_t kSegmentMaxBytes = std::size_t{64} << 20;

constexpr int kGoOn = -1;         // beside the BranchEnd values: the pass goes on
constexpr int kNextSegment = -2;  // this segment is given up; the pass goes on

// A fetched segment: its entries of whole packets and the first PCR of each (-1 none).
struct Fetched {
  std::vector<uint8_t> bytes;
  std::vector<std::size_t> ends;  // where each entry ends in bytes
  std::vector<int64_t> pcrs;
  int pcr_count = 0;
  bool full = false;  // kSegmentMaxBytes reached: the rest is dropped
};

struct Hls {
  Hls(InputContext& c, HttpEndpoint at) : ctx(c), ch(*c.ch), n(c.number()), playlist(std::move(at)) {}
  InputContext& ctx;
  Channel_Info& ch;
  int n;
  HttpEndpoint playlist;  // the media playlist in use, after a master's choice
  HlsQueue queue;
  int64_t next_refresh = 0;
  int64_t last_good_read = 0;
  int connect_fails = 0;  // segment connects failed in a row
  bool on = false;        // data flows since the last time the channel went off
  int searched = 0;
  bool have_avc = false;
  ReleaseSchedule schedule{kReleaseLeadMs, kReleaseMaxLateMs};  // across segments: one stream
};

std::string url_text(const HttpEndpoint& at) {
  return escape_controls("http://" + at.host + ":" + std::to_string(at.port) + "/" + at.path);
}

// Resolves at's host and connects to one of its addresses: 1 connected, 0 failed, -1 a
// command ended it.
int open_connection(Hls& h, HttpConnection& conn, const HttpEndpoint& at) {
  NameQuery q;
  q.name = at.host.substr(0, 255);
  errno = 0;
  if (at.host.empty() || !resolve_name(q) || q.count <= 0) {
    log_admin("CH [%d]: NAME to IP error code [%d] [%s]\n", h.n, errno, escape_controls(at.host).c_str());
    return 0;
  }
  const int count = std::min(q.count, kNameQueryMaxAddrs);
  for (int i = 0; i < count; ++i) {
    const int r = conn.connect(ipv4_text(ntohl(q.addr[i])), at.port, kConnectTimeoutMs);
    if (r != 0) return r;
  }
  return 0;
}

std::string request_for(const HttpEndpoint& at, bool range) {
  HttpRequestSpec spec;
  spec.at = at;
  spec.host_form = HttpHostForm::kPortUnless80;
  if (range) spec.before_host.push_back({"Range", "bytes=0-"});
  return http_request_text(spec);
}

// ---- the playlist ----

enum Fetch { kFetched, kFetchFailed, kFetchCommand };

// The body of an answer that is a playlist, to its end (by length, chunks or the close),
// at most kM3uMaxBytes.
Fetch read_playlist_body(Hls& h, HttpConnection& conn, const HttpEndpoint& at, std::string& body) {
  body.clear();
  std::vector<uint8_t> buf(kReadBytes);
  for (;;) {
    const long r = conn.read_body(buf.data(), buf.size(), mono_ms() + kSilenceMs);
    if (r <= 0) break;
    if (body.size() + static_cast<std::size_t>(r) > kM3uMaxBytes) {
      log_admin("CH [%d]: playlist %s is larger than %zu bytes\n", h.n, url_text(at).c_str(), kM3uMaxBytes);
      return kFetchFailed;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(r));
  }
  switch (conn.end()) {
    case HttpEnd::kComplete:
    case HttpEnd::kClosed:
      return kFetched;
    case HttpEnd::kStopped:
      return kFetchCommand;
    default:  // cut short, broken or silent: a partial list would skip segments
      log_admin("CH [%d]: playlist %s ended early\n", h.n, url_text(at).c_str());
      return kFetchFailed;
  }
}

// Reads the playlist at `at`, following redirects (at becomes where it was found).
Fetch fetch_playlist(Hls& h, HttpEndpoint& at, std::string& body) {
  for (int redirects = 0;; ++redirects) {
    if (h.ctx.should_end()) return kFetchCommand;
    HttpConnection conn([&h] { return h.ctx.should_end(); });
    const int c = open_connection(h, conn, at);
    if (c < 0) return kFetchCommand;
    if (c == 0) {
      log_admin("Errorno [%d] : 2. Failed to connect http://%s:%d\n", errno, escape_controls(at.host).c_str(), at.port);
      return kFetchFailed;
    }
    if (!conn.send(request_for(at, false), kSendTimeoutMs)) {
      log_admin("1. TCP Send Cmd failed =[%s]\n", url_text(at).c_str());
      return kFetchFailed;
    }
    const HttpEnd e = conn.read_head(mono_ms() + kSilenceMs);
    if (e == HttpEnd::kStopped) return kFetchCommand;
    const int status = e == HttpEnd::kComplete ? conn.head().status : 0;
    if (status == 200 || status == 206) return read_playlist_body(h, conn, at, body);
    const HttpRedirect kind = http_redirect_kind(status);
    if (kind != HttpRedirect::kNone && redirects < kMaxRedirects) {
      if (conn.head().has_location && http_follow_location(conn.head().location, at)) continue;
      log_admin(kind == HttpRedirect::kPermanent ? "System Warning: can not find Permanent URL in http://%s:%d\n"
                                                 : "System Warning: can not find Temp URL in http://%s:%d\n",
                escape_controls(at.host).c_str(), at.port);
      return kFetchFailed;
    }
    log_admin("Errorno [%d] : 1. Failed to connect http://%s:%d HTTP Response=[%s]\n", status,
              escape_controls(at.host).c_str(), at.port, http_log_text(conn.seen(), kLogTextMax).c_str());
    return kFetchFailed;
  }
}

// Reads the playlist (through a master playlist's first variant) and queues what is new:
// the number queued, or -1 when the read failed. A command pending is left to the caller.
int read_playlist(Hls& h) {
  HttpEndpoint at = h.playlist;
  std::string body;
  for (int hop = 0; hop <= kMaxVariantHops; ++hop) {
    const Fetch f = fetch_playlist(h, at, body);
    if (f != kFetched) return -1;
    M3uPlaylist p;
    const M3uError err = parse_m3u(body, p);
    if (err == M3uError::kEncrypted) {
      log_admin("Warning :  Does not support #EXT-X-KEY for http://%s:%d\n", escape_controls(at.host).c_str(), at.port);
      return -1;
    }
    if (err != M3uError::kNone) {
      log_admin("CH [%d]: %s is not a playlist\n", h.n, url_text(at).c_str());
      return -1;
    }
    if (p.master) {
      if (!m3u_resolve(at, p.variants.front(), at)) {
        log_admin("CH [%d]: the variant of %s cannot be followed\n", h.n, url_text(at).c_str());
        return -1;
      }
      continue;
    }
    h.playlist = at;  // later reads go to the media playlist straight
    const int added = h.queue.take(p, at);
    if (h.queue.restarted()) log_admin("CH [%d]: HLS media sequence went back; playing from the live edge\n", h.n);
    if (h.queue.skipped() > 0)
      log_admin("CH [%d]: HLS source skipped [%zu] segments it no longer lists\n", h.n, h.queue.skipped());
    if (h.queue.dropped() > 0) log_admin("CH [%d]: HLS queue dropped [%zu] old segments\n", h.n, h.queue.dropped());
    // About once per target duration, and sooner while nothing changes.
    const int64_t every = std::clamp<int64_t>(int64_t{p.target_duration_s} * 1000, kRefreshMinMs, kRefreshMaxMs);
    h.next_refresh = mono_ms() + (added > 0 ? every : std::max(kRefreshMinMs, every / 2));
    h.last_good_read = mono_ms();
    return added;
  }
  log_admin("CH [%d]: too many master playlists in a row at %s\n", h.n, url_text(at).c_str());
  return -1;
}

// ---- the segments ----

void on_first_data(Hls& h) {
  h.on = true;
  h.ch.rt.nInput_Format.store(2);  // the segments are MPEG-TS
  start_side_threads(h.ctx);
  h.ch.rt.set_on();
  h.ch.rt.tStart_Time.store(wall_seconds());
}

void commit_entry(void* user, const uint8_t* data, int len) {
  auto* h = static_cast<Hls*>(user);
  if (!h->on) on_first_data(*h);  // on before the data: the connection starts at this entry
  h->ctx.ring->commit(data, len);
  if (h->have_avc || h->searched >= kAvcSearchEntries) return;
  ++h->searched;
  AvcConfig cfg;
  if (avc_config_from_ts(data, len, cfg) != 1 || cfg.len <= 0) return;
  auto s = std::make_shared<DecoderSetup>();
  s->avc_header.assign(reinterpret_cast<const char*>(cfg.header), static_cast<std::size_t>(cfg.len));
  h->ch.rt.set_setup(std::move(s));
  h->have_avc = true;
}

// A failed segment connect slows the pass down: 10 s, and 30 min after five in a row.
int after_connect_failure(Hls& h, const HttpEndpoint& at) {
  h.ch.rt.status.store(kStTcpFailed);
  log_admin("CH [%d]: failed connect http://%s:%d\n", h.n, escape_controls(at.host).c_str(), at.port);
  int64_t wait = kSegmentFailWaitMs;
  if (++h.connect_fails >= kSegmentFailsForLongWait) {
    h.connect_fails = 0;
    h.ch.rt.nChannel_Status.store(kStatusOff);
    h.on = false;
    log_admin("CH [%d]: reconnect it after 30 min\n", h.n);
    wait = kSegmentFailLongWaitMs;
  } else {
    log_admin("CH [%d]: reconnect it after 10 sec.\n", h.n);
  }
  return h.ctx.sleep_or_end(wait) ? kEndCommand : kGoOn;
}

// Connects and sends the request for a segment, following redirects; the head read.
// kGoOn with the answer's head ready, or how the segment (or the pass) ended.
int request_segment(Hls& h, HttpConnection& conn, HttpEndpoint& at) {
  for (int redirects = 0;; ++redirects) {
    h.ch.rt.status.store(kStTcpOpen);
    const int c = open_connection(h, conn, at);
    if (c < 0) return kEndCommand;
    if (c == 0) return after_connect_failure(h, at);
    h.connect_fails = 0;
    h.ch.rt.status.store(kStTcpOpened);
    set_recv_buffer(conn.socket().fd(), kRecvBufferBytes);
    h.ch.rt.status.store(kStHttpRequest);
    if (!conn.send(request_for(at, true), kSendTimeoutMs)) {
      log_admin("CH [%d]: TCP Send Cmd failed =[%s]\n", h.n, url_text(at).c_str());
      return kEndSourceFailed;
    }
    const HttpEnd e = conn.read_head(mono_ms() + kSilenceMs);
    if (e == HttpEnd::kStopped) return kEndCommand;
    if (e == HttpEnd::kTimeout) {
      log_admin("Warning: CH [%d]: HTTP M3U Response Timeout\n", h.n);
      return kEndSourceFailed;
    }
    if (e != HttpEnd::kComplete) {
      log_admin("Warning: CH [%d]: HTTP M3U Response Error, Len[%d]\n", h.n, static_cast<int>(conn.seen().size()));
      return kNextSegment;
    }
    h.ch.rt.status.store(kStHttpResponse);
    const HttpResponseHead& head = conn.head();
    if (head.status == 200 || head.status == 206) return kGoOn;
    if (http_redirect_kind(head.status) != HttpRedirect::kNone && redirects < kMaxRedirects &&
        head.has_location && http_follow_location(head.location, at))
      continue;
    if (config()->i(Key::admin_system_log) == 1)
      log_admin("CH [%d]: HTTP Len=[%d] Response=[%s]\n", h.n, static_cast<int>(conn.seen().size()),
                http_log_text(conn.seen(), kLogTextMax).c_str());
    log_admin("CH [%d]: Fail to Get [%s]\n", h.n, escape_controls(at.path).c_str());
    return kNextSegment;
  }
}

void collect_entry(void* user, const uint8_t* data, int len) {
  auto* f = static_cast<Fetched*>(user);
  const std::size_t n = static_cast<std::size_t>(len);
  if (f->full || f->bytes.size() + n > kSegmentMaxBytes) {
    f->full = true;
    return;
  }
  f->bytes.insert(f->bytes.end(), data, data + n);
  f->ends.push_back(f->bytes.size());
  uint64_t pcr = 0;
  const bool has = first_pcr(data, len, pcr) == 1;
  f->pcrs.push_back(has ? static_cast<int64_t>(pcr) : -1);
  f->pcr_count += has;
}

// Waits until the schedule lets the next entry go; false when a command cut it short.
bool wait_release(Hls& h) {
  for (;;) {
    const int64_t w = h.schedule.wait_ms(mono_ms());
    if (w <= 0) return true;
    if (h.ctx.sleep_or_end(w)) return false;
  }
}

// Releases a fetched segment into the ring at its media rate. Its PCRs give the times
// when it has a clock (two PCRs at least); otherwise its duration is spread over its
// bytes, and one without a duration goes out at once.
int release_segment(Hls& h, const Fetched& f, int duration_ms) {
  const bool by_pcr = f.pcr_count >= 2;
  const double us_per_byte =
      f.bytes.empty() ? 0.0 : static_cast<double>(duration_ms) * 1000.0 / static_cast<double>(f.bytes.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < f.ends.size(); ++i) {
    const std::size_t len = f.ends[i] - from;
    if (by_pcr && f.pcrs[i] >= 0) h.schedule.on_pcr(static_cast<uint64_t>(f.pcrs[i]));
    if (!wait_release(h)) return kEndCommand;
    commit_entry(&h, f.bytes.data() + from, static_cast<int>(len));
    if (!by_pcr) h.schedule.advance_us(static_cast<int64_t>(us_per_byte * static_cast<double>(len)));
    from = f.ends[i];
  }
  return kGoOn;
}

// The body of a segment, whole packets only (a packet the segment cuts is dropped rather
// than spliced to the next segment's first), then its paced release into the ring.
int receive_segment(Hls& h, HttpConnection& conn, const HttpEndpoint& at, int duration_ms) {
  TsAligner al;
  ts_align_reset(al);
  Fetched f;
  std::vector<uint8_t> buf(kReadBytes);
  for (;;) {
    const long r = conn.read_body(buf.data(), buf.size(), mono_ms() + kSilenceMs);
    if (r <= 0) break;
    ts_align_feed(al, buf.data(), static_cast<std::size_t>(r), collect_entry, &f);
    if (f.full) break;
  }
  ts_align_flush(al, collect_entry, &f);
  if (f.full) {
    log_admin("CH [%d]: segment %s is larger than %zu bytes; the rest is left out\n", h.n, url_text(at).c_str(),
              kSegmentMaxBytes);
  }
  switch (conn.end()) {
    case HttpEnd::kStopped:
      return kEndCommand;
    case HttpEnd::kTimeout:
      log_admin("Warning: CH [%d]: HTTP Data Timeout\n", h.n);
      break;
    case HttpEnd::kCutShort:
    case HttpEnd::kBroken:
    case HttpEnd::kError:
      log_admin("Warning: CH [%d]: HTTP Socket Closed\n", h.n);
      break;
    default:
      break;
  }
  conn.close();  // the origin is not held while the segment plays
  if (f.bytes.empty()) {
    log_admin("CH [%d]:  Get [%s] 1. HTTP Header contains No TS Data\n", h.n, escape_controls(at.path).c_str());
    return kEndSourceFailed;
  }
  return release_segment(h, f, duration_ms);
}

// Fetches the oldest queued segment; it leaves the queue whatever happens, so no segment
// is fetched twice.
int play_segment(Hls& h) {
  HlsQueued seg = h.queue.front();
  h.queue.pop();
  HttpConnection conn([&h] { return h.ctx.should_end(); });
  int r = request_segment(h, conn, seg.at);
  if (r == kGoOn) r = receive_segment(h, conn, seg.at, seg.duration_ms);
  conn.close();
  if (r == kNextSegment) r = kGoOn;
  if (r == kGoOn) h.ch.rt.status.store(kStNextTsFile);
  return r;
}

// The first read: 0 segments waits a second and reads again; a failed read ends the pass.
int first_read(Hls& h) {
  for (;;) {
    if (h.ctx.should_end()) return kEndCommand;
    h.ch.rt.status.store(kStTcpOpen);
    const int added = read_playlist(h);
    if (added < 0 && h.ctx.should_end()) return kEndCommand;
    log_admin("CH [%d] has no.[%d]\n", h.n, added);
    if (added < 0) {
      log_admin("CH [%d]: Get Program no = -1\n", h.n);
      return kEndSourceFailed;
    }
    if (added > 0) {
      h.ch.rt.nSource_Valid.store(added);
      return kGoOn;
    }
    if (h.ctx.sleep_or_end(1000)) return kEndCommand;
  }
}

// Segments and re-reads until a command or a failure.
int segment_loop(Hls& h) {
  for (;;) {
    if (h.ctx.should_end()) return kEndCommand;
    const int64_t now = mono_ms();
    if (now >= h.next_refresh) {
      if (read_playlist(h) < 0) {
        if (h.ctx.should_end()) return kEndCommand;
        log_admin("M3U_Refresh_Thread has No Entry\n");
        h.next_refresh = now + kRefreshMaxMs;
        if (h.queue.empty() && now - h.last_good_read >= kRefreshFailMs) return kEndSourceFailed;
      }
      continue;
    }
    if (h.queue.empty()) {
      if (h.ctx.sleep_or_end(std::clamp<int64_t>(h.next_refresh - now, 1, kRefreshMaxMs))) return kEndCommand;
      continue;
    }
    const int r = play_segment(h);
    if (r != kGoOn) return r;
  }
}

}  // namespace

int hls_input_branch(InputContext& ctx) {
  if (!ctx.ring) {
    log_admin("Real Buffer allocated failed\n");
    return kEndCommand;
  }
  Hls h(ctx, HttpEndpoint{ctx.src.host, ctx.src.port, ctx.src.path, ctx.src.credentials});
  h.ch.rt.status.store(kStInit);
  h.ch.rt.nChannel_Status.store(kStatusConnecting);
  int r = first_read(h);
  if (r == kGoOn) {
    log_admin("CH [%d]: Start M3u connect http://%s:%d\n", h.n, escape_controls(h.playlist.host).c_str(),
              h.playlist.port);
    r = segment_loop(h);
  }
  log_admin("CH [%d] : Close M3U Connection\n", h.n);
  h.ch.rt.nChannel_Status.store(kStatusOff);
  return r == kEndCommand || ctx.should_end() ? kEndCommand : r;
}

void hls_register_input() { set_input_branch(kSrcHls, hls_input_branch); }

}  // namespace kx
