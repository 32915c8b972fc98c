// HLS load client: N players of one live playlist from a single epoll thread.
//
// Every target duration each player fetches the playlist, takes its last segment URI and,
// when that segment is new to it, fetches the segment, as a live player does. The players'
// first cycles are spread evenly over the first target duration, so the requests arrive
// spread, not all at once. HTTP/1.1 with keep-alive by default, as hls.js does through the
// browser: a connection is used again unless the server closed it or answered
// "Connection: close"; --keepalive 0 opens one connection per request.
//
// Counted: body bytes (playlists and segments), requests, connections opened, errors (by
// cause), late fetches (a new segment not complete within a target duration of the cycle's
// start), cycles that found no new segment, and segment fetch times. With --pid the served
// process's CPU time and memory come from /proc over the measured window (from --warmup to
// --seconds). Bounded: it stops by itself. One "KXLOAD " line for scripts and a summary.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "load_common.h"

namespace {

using namespace kxbench;

// A response head longer than this without its blank line ends the request as a "head too long"
// error.
constexpr std::size_t kMaxHead = 16384;
// Playlist bytes past this limit are counted but not kept for the segment search.
constexpr std::size_t kMaxPlaylist = 256 * 1024;
// Microseconds, the unit of every time value here (t, next_cycle, req_start, from_, to_).
constexpr int64_t kSecond = 1000000;

// kConnecting waits for EPOLLOUT; kIdle is a kept-alive connection free for the next request;
// kBusy means a request was sent and its answer is awaited.
enum class Conn { kClosed, kConnecting, kIdle, kBusy };
// What is in flight; kNone frees the player, and start_cycle counts an overrun when a cycle comes
// due while it is not kNone.
enum class Want { kNone, kPlaylist, kSegment };

struct Client {
  int fd = -1;
  Conn conn = Conn::kClosed;
  Want want = Want::kNone;
  bool reused = false;      // the request went on a connection that had answered before
  // Set when keep-alive is off, when the server asks to close, or when no Content-Length is given;
  // complete() then closes instead of going idle.
  bool close_after = false;
  bool head_done = false;
  int64_t body_len = -1;    // Content-Length, -1 when the body ends at the close
  int64_t body_got = 0;
  // playlist collects the body only for playlist requests; path is kept so on_closed can resend
  // the same request.
  std::string head, playlist, path;
  // The last segment's path without its query, compared in complete() to tell a new segment from a
  // repeat.
  std::string last_segment;
  // next_cycle is when the next cycle is due; cycle_start is when the current cycle's playlist
  // request began (for late); req_start is when the current request began (for fetch time and the
  // timeout).
  int64_t next_cycle = 0, cycle_start = 0, req_start = 0;
};

// bytes, seg_bytes, playlists, segments, late, no_new and seg_ms count only inside the window;
// connects, reused, overruns, retries and errors count over the whole run.
struct Counts {
  uint64_t bytes = 0, seg_bytes = 0, playlists = 0, segments = 0, connects = 0, reused = 0;
  uint64_t late = 0, no_new = 0, overruns = 0, retries = 0;
  std::map<std::string, uint64_t> errors;
  std::vector<double> seg_ms;
  uint64_t error_total() const {
    uint64_t n = 0;
    for (const auto& e : errors) n += e.second;
    return n;
  }
};

struct HlsOptions {
  Options base;
  int target_s = 2;
  bool keepalive = true;
};

class HlsLoad {
 public:
  explicit HlsLoad(const HlsOptions& o) : o_(o), b_(o.base), clients_(static_cast<std::size_t>(o.base.players)) {}
  int run();

 private:
  void start_cycle(std::size_t i, int64_t t);
  void send_request(std::size_t i, const std::string& path, Want w, int64_t t);
  bool open_conn(std::size_t i);
  void write_request(std::size_t i);
  void on_event(std::size_t i, uint32_t ev, int64_t t);
  void on_bytes(std::size_t i, const char* data, std::size_t n, int64_t t);
  bool parse_head(Client& c);
  void complete(std::size_t i, int64_t t);
  void on_closed(std::size_t i, int64_t t);
  void error(std::size_t i, const char* why);
  void close_conn(Client& c);
  void scan(int64_t t);
  // Half-open window [from_, to_), both set in run().
  bool in_window(int64_t t) const { return t >= from_ && t < to_; }
  std::string segment_path(const Client& c) const;
  void report(double cpu_s, long rss_kb, long threads, double window_s) const;

  HlsOptions o_;
  const Options& b_;
  std::vector<Client> clients_;
  int ep_ = -1;
  sockaddr_in addr_{};
  int64_t from_ = 0, to_ = 0;
  Counts n_;
};

// Closing the descriptor also drops it from the epoll set, so no explicit EPOLL_CTL_DEL is needed.
void HlsLoad::close_conn(Client& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.conn = Conn::kClosed;
}

// The player is freed but the failed fetch is not resent; the next due cycle starts over with the
// playlist.
void HlsLoad::error(std::size_t i, const char* why) {
  Client& c = clients_[i];
  ++n_.errors[why];
  close_conn(c);
  c.want = Want::kNone;
}

// On failure it returns false with c.fd possibly still open; the caller's error() closes it.
bool HlsLoad::open_conn(std::size_t i) {
  Client& c = clients_[i];
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  if (b_.sources > 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(2 + i % static_cast<std::size_t>(b_.sources)));
    if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return false;
  }
  const int r = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  // A non-blocking connect usually returns EINPROGRESS; on_event learns of completion through
  // EPOLLOUT.
  if (r != 0 && errno != EINPROGRESS) return false;
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  // The player index travels with the event so on_event can find the client.
  ev.data.u64 = i;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return false;
  c.conn = Conn::kConnecting;
  ++n_.connects;
  return true;
}

void HlsLoad::write_request(std::size_t i) {
  Client& c = clients_[i];
  std::string req = "GET " + c.path + " HTTP/1.1\r\nHost: " + b_.host + ":" + std::to_string(b_.port) +
                    "\r\nUser-Agent: kx-hls-load\r\nAccept: */*\r\nConnection: " +
                    (o_.keepalive ? "keep-alive" : "close") + "\r\n\r\n";
  const ssize_t w = ::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  // A partial send is counted as a "send" error rather than finished later.
  if (w != static_cast<ssize_t>(req.size())) {
    error(i, "send");
    return;
  }
  c.conn = Conn::kBusy;
}

// Resets the per-request parse state; an idle connection gets the request at once, otherwise a new
// connection is opened and on_event writes the request once connect completes.
void HlsLoad::send_request(std::size_t i, const std::string& path, Want w, int64_t t) {
  Client& c = clients_[i];
  c.path = path;
  c.want = w;
  c.req_start = t;
  c.head.clear();
  // Cleared for segment requests too, so a stale playlist is never searched.
  c.playlist.clear();
  c.head_done = false;
  c.close_after = !o_.keepalive;
  c.body_len = -1;
  c.body_got = 0;
  // Only an idle connection can be reused; every other state reaches here already closed.
  c.reused = c.conn == Conn::kIdle;
  if (c.reused) {
    ++n_.reused;
    write_request(i);
    return;
  }
  close_conn(c);
  if (!open_conn(i)) error(i, "connect");
}

void HlsLoad::start_cycle(std::size_t i, int64_t t) {
  Client& c = clients_[i];
  // Advanced even when the cycle is skipped, so the schedule stays fixed: with a 2 s target a
  // player's cycles fall at its offset +0, +2, +4 s.
  c.next_cycle += o_.target_s * kSecond;
  if (c.want != Want::kNone) {  // the last cycle is still fetching: a player falling behind
    ++n_.overruns;
    return;
  }
  // Set only for cycles that actually fetch, so late is measured from this playlist request.
  c.cycle_start = t;
  send_request(i, b_.path, Want::kPlaylist, t);
}

// "HTTP/1.x 2xx", Content-Length and Connection; false (after error()) when refused.
bool HlsLoad::parse_head(Client& c) {
  const std::string& h = c.head;
  // "HTTP/1.1 200" needs at least 12 characters; h[9] is the first digit of the status code.
  if (h.size() < 12 || h.compare(0, 5, "HTTP/") != 0 || h[9] != '2') return false;
  const bool http10 = h.compare(0, 8, "HTTP/1.0") == 0;
  // HTTP/1.0 defaults to closing, HTTP/1.1 to keep-alive, until a Connection header says
  // otherwise.
  bool keep = !http10;
  std::size_t at = h.find("\r\n");
  // Each pass reads one header line between two CRLFs; the blank line ending the head stops the
  // loop.
  while (at != std::string::npos && at + 2 < h.size()) {
    const std::size_t end = h.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    std::string line = h.substr(at + 2, end - at - 2);
    // Header names are compared case-insensitively by lowering the whole line.
    for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (line.compare(0, 15, "content-length:") == 0) {
      char* stop = nullptr;
      const long long v = std::strtoll(line.c_str() + 15, &stop, 10);
      if (v >= 0) c.body_len = v;
    } else if (line.compare(0, 11, "connection:") == 0) {
      if (line.find("close") != std::string::npos) keep = false;
      // If both tokens appear, keep-alive wins because it is checked last.
      if (line.find("keep-alive") != std::string::npos) keep = true;
    }
    at = end;
  }
  // Without Content-Length the body ends only at the close, so the connection cannot be used
  // again.
  if (!keep || c.body_len < 0) c.close_after = true;
  return true;
}

// The last URI line of the playlist as a path on our server: absolute URLs lose their
// scheme and host (the server may name an address we do not connect to), relative ones are
// taken from the playlist's folder.
std::string HlsLoad::segment_path(const Client& c) const {
  std::string last;
  std::size_t at = 0;
  while (at < c.playlist.size()) {
    std::size_t end = c.playlist.find('\n', at);
    if (end == std::string::npos) end = c.playlist.size();
    std::string line = c.playlist.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.pop_back();
    // Lines starting with '#' are playlist tags; the last other line is the newest segment.
    if (!line.empty() && line[0] != '#') last = line;
    at = end + 1;
  }
  if (last.empty()) return {};
  if (last.compare(0, 7, "http://") == 0) {
    const std::size_t slash = last.find('/', 7);
    return slash == std::string::npos ? std::string() : last.substr(slash);
  }
  if (last[0] == '/') return last;
  // The playlist's folder ignores any query: "/live/a/index.m3u8?k=x/y" gives "/live/a/", so
  // "s42.ts" becomes "/live/a/s42.ts".
  const std::string dir = b_.path.substr(0, b_.path.substr(0, b_.path.find('?')).rfind('/') + 1);
  return dir + last;
}

void HlsLoad::complete(std::size_t i, int64_t t) {
  Client& c = clients_[i];
  const Want w = c.want;
  c.want = Want::kNone;
  // The connection is settled before the segment request so send_request can reuse it.
  if (c.close_after) close_conn(c);
  else c.conn = Conn::kIdle;
  if (w == Want::kPlaylist) {
    if (in_window(t)) ++n_.playlists;
    const std::string seg = segment_path(c);
    if (seg.empty()) {
      ++n_.errors["playlist without segments"];
      return;
    }
    // The query is dropped so a segment whose query changes between playlists is not fetched
    // again.
    const std::string name = seg.substr(0, seg.find('?'));
    if (name == c.last_segment) {
      if (in_window(t)) ++n_.no_new;
      return;
    }
    c.last_segment = name;
    // The segment is fetched in the same cycle, with t as its request start.
    send_request(i, seg, Want::kSegment, t);
    return;
  }
  if (in_window(t)) {
    ++n_.segments;
    n_.seg_ms.push_back(static_cast<double>(t - c.req_start) / 1000.0);
    // Measured from the cycle start, so playlist time counts: target 2 s, playlist 0.3 s, segment
    // 1.8 s gives 2.1 s, which is late.
    if (t - c.cycle_start > o_.target_s * kSecond) ++n_.late;
  }
}

void HlsLoad::on_bytes(std::size_t i, const char* data, std::size_t n, int64_t t) {
  Client& c = clients_[i];
  if (!c.head_done) {
    // The head bytes held before this chunk, needed to find where the body starts inside data.
    const std::size_t keep = c.head.size();
    c.head.append(data, n);
    const std::size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.head.size() > kMaxHead) error(i, "head too long");
      return;
    }
    c.head.resize(end + 4);
    c.head_done = true;
    if (!parse_head(c)) {
      error(i, "status not 2xx");
      return;
    }
    // With 10 bytes held, a 100-byte chunk and the terminator at 40, the head is 44 bytes, so the
    // body starts at data + 34 with 66 bytes left.
    const std::size_t off = end + 4 - keep;
    data += off;
    n -= off;
  }
  std::size_t take = n;
  // Clipped to the rest of the announced body; with no length every byte up to the close is body.
  if (c.body_len >= 0) take = static_cast<std::size_t>(std::min<int64_t>(c.body_len - c.body_got, static_cast<int64_t>(n)));
  c.body_got += static_cast<int64_t>(take);
  if (in_window(t)) {
    n_.bytes += take;
    if (c.want == Want::kSegment) n_.seg_bytes += take;
  }
  // A chunk that would take the playlist past kMaxPlaylist is counted but not stored.
  if (c.want == Want::kPlaylist && c.playlist.size() + take <= kMaxPlaylist) c.playlist.append(data, take);
  // A zero Content-Length completes right after the head.
  if (c.body_len >= 0 && c.body_got >= c.body_len) {
    if (take < n) {
      // Bytes past the announced body would be read as the next answer's head.
      ++n_.errors["bytes past Content-Length"];
      c.close_after = true;
    }
    complete(i, t);
  }
}

// Called at end of stream or on a read error other than EAGAIN or EINTR.
void HlsLoad::on_closed(std::size_t i, int64_t t) {
  Client& c = clients_[i];
  if (c.want == Want::kNone) {  // an idle keep-alive connection the server let go
    close_conn(c);
    return;
  }
  // Nothing at all came back on a reused connection.
  if (!c.head_done && c.head.empty() && c.reused) {
    // Closed by the server as we reused it: ask again on a new connection, as browsers do.
    ++n_.retries;
    close_conn(c);
    const std::string path = c.path;
    const Want w = c.want;
    const int64_t started = c.req_start;
    send_request(i, path, w, t);
    // The original start is restored so fetch time and the timeout include the failed attempt.
    c.req_start = started;
    return;
  }
  // With no Content-Length the close marks the end of the body, a normal completion.
  if (c.head_done && c.body_len < 0) {
    c.close_after = true;
    complete(i, t);
    return;
  }
  error(i, c.head_done ? "body cut short" : "closed before the answer");
}

void HlsLoad::on_event(std::size_t i, uint32_t ev, int64_t t) {
  Client& c = clients_[i];
  // An earlier event in the same batch may already have closed this player.
  if (c.fd < 0) return;
  if (c.conn == Conn::kConnecting) {
    if (ev & (EPOLLERR | EPOLLHUP)) {
      error(i, "connect");
      return;
    }
    if (!(ev & EPOLLOUT)) return;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
    write_request(i);
    return;
  }
  char buf[65536];
  // At most 8 reads (512 KiB) per event so one player cannot hold the loop; epoll is
  // level-triggered here, so unread data is reported again.
  for (int k = 0; k < 8 && c.fd >= 0; ++k) {
    const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r > 0) {
      // Bytes with no request out cannot belong to any answer.
      if (c.want == Want::kNone) {
        ++n_.errors["bytes while idle"];
        close_conn(c);
        return;
      }
      on_bytes(i, buf, static_cast<std::size_t>(r), t);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r < 0 && errno == EINTR) continue;
    on_closed(i, t);
    return;
  }
}

void HlsLoad::scan(int64_t t) {
  // Three target durations: 6 s with the default 2 s target.
  const int64_t limit = 3 * o_.target_s * kSecond;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& c = clients_[i];
    if (c.want != Want::kNone && t - c.req_start > limit) error(i, "no answer in 3 target durations");
    // After a timeout error the player is free, so a due cycle starts in the same pass.
    if (t >= c.next_cycle) start_cycle(i, t);
  }
}

int HlsLoad::run() {
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<uint16_t>(b_.port));
  // Only a literal IPv4 address; no name lookup is done.
  if (::inet_pton(AF_INET, b_.host.c_str(), &addr_.sin_addr) != 1) {
    std::fprintf(stderr, "hls_load: host must be an IPv4 address\n");
    return 2;
  }
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return 1;
  const int64_t t0 = now_us();
  const int64_t spread = o_.target_s * kSecond;
  for (std::size_t i = 0; i < clients_.size(); ++i)
    clients_[i].next_cycle = t0 + spread * static_cast<int64_t>(i) / static_cast<int64_t>(clients_.size());
  from_ = t0 + b_.warmup * kSecond;
  to_ = t0 + b_.seconds * kSecond;
  double cpu0 = -1, cpu1 = -1;
  bool window_open = false;
  std::vector<epoll_event> evs(1024);
  int64_t last_scan = 0;
  while (!g_stop) {
    const int64_t t = now_us();
    if (!window_open && t >= from_) {
      window_open = true;
      cpu0 = proc_cpu_s(b_.pid);
    }
    if (t >= to_) break;
    // A scan every 2 ms at most, which bounds how late cycles start and timeouts fire.
    if (t - last_scan >= 2000) {
      scan(t);
      last_scan = t;
    }
    // The 2 ms timeout keeps scans on time when no socket is active.
    const int k = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 2);
    const int64_t te = now_us();
    for (int j = 0; j < k; ++j) on_event(static_cast<std::size_t>(evs[static_cast<std::size_t>(j)].data.u64),
                                         evs[static_cast<std::size_t>(j)].events, te);
  }
  // Clamped to to_ so a run stopped early by g_stop reports only the time actually run.
  const int64_t t_end = std::min(now_us(), to_);
  cpu1 = proc_cpu_s(b_.pid);
  const long rss = proc_status_kb(b_.pid, "VmRSS");
  const long threads = proc_status_kb(b_.pid, "Threads");
  for (Client& c : clients_) close_conn(c);
  ::close(ep_);
  const double window_s = static_cast<double>(t_end - from_) / 1e6;
  // CPU time is reported as -1 unless both readings succeeded.
  report(cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1, rss, threads, window_s);
  return 0;
}

void HlsLoad::report(double cpu_s, long rss_kb, long threads, double window_s) const {
  const double gbit = static_cast<double>(n_.bytes) * 8 / 1e9;
  // 1.5 s of server CPU for 3 Gbit sent gives 500 ms per Gbit; -1 when either input is missing.
  const double cpu_ms_gbit = cpu_s >= 0 && gbit > 0 ? cpu_s * 1000 / gbit : -1;
  // Per cent of one core, so a server using several cores can exceed 100.
  const double cpu_pct = cpu_s >= 0 && window_s > 0 ? 100 * cpu_s / window_s : -1;
  // 3 Gbit over a 30 s window gives 100 Mbit/s.
  const double mbit_s = window_s > 0 ? gbit * 1000 / window_s : 0;
  std::string errs;
  for (const auto& e : n_.errors) {
    if (!errs.empty()) errs += "; ";
    errs += e.first + ": " + std::to_string(e.second);
  }
  // One line of key=value pairs for scripts; -1 marks a figure that could not be measured.
  std::printf(
      "KXLOAD label=%s players=%d keepalive=%d target_s=%d window_s=%.1f bytes=%llu segment_bytes=%llu "
      "mbit_s=%.1f playlists=%llu segments=%llu connects=%llu reused=%llu retries=%llu errors=%llu late=%llu "
      "no_new=%llu overruns=%llu seg_p50_ms=%.1f seg_p95_ms=%.1f seg_max_ms=%.1f server_cpu_s=%.3f "
      "server_cpu_pct=%.1f cpu_ms_per_gbit=%.1f rss_kb=%ld threads=%ld\n",
      b_.label.c_str(), b_.players, o_.keepalive ? 1 : 0, o_.target_s, window_s,
      static_cast<unsigned long long>(n_.bytes), static_cast<unsigned long long>(n_.seg_bytes), mbit_s,
      static_cast<unsigned long long>(n_.playlists), static_cast<unsigned long long>(n_.segments),
      static_cast<unsigned long long>(n_.connects), static_cast<unsigned long long>(n_.reused),
      static_cast<unsigned long long>(n_.retries), static_cast<unsigned long long>(n_.error_total()),
      static_cast<unsigned long long>(n_.late), static_cast<unsigned long long>(n_.no_new),
      static_cast<unsigned long long>(n_.overruns), percentile(n_.seg_ms, 0.5), percentile(n_.seg_ms, 0.95),
      percentile(n_.seg_ms, 1.0), cpu_s, cpu_pct, cpu_ms_gbit, rss_kb, threads);
  std::printf("%s: %d players, %.1f s window, %.1f Mbit/s, %llu playlists, %llu segments, %llu late, CPU %.1f%% = "
              "%.1f ms per Gbit, RSS %ld kB\n",
              b_.label.c_str(), b_.players, window_s, mbit_s, static_cast<unsigned long long>(n_.playlists),
              static_cast<unsigned long long>(n_.segments), static_cast<unsigned long long>(n_.late), cpu_pct,
              cpu_ms_gbit, rss_kb);
  if (!errs.empty()) std::printf("  errors: %s\n", errs.c_str());
}

bool parse_args(int argc, char** argv, HlsOptions& o) {
  bool have_url = false;
  // Defaults set before the flags are read, so --warmup and --seconds can override them.
  o.base.warmup = 4;
  o.base.seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every flag takes a value; a flag left without one fails the parse.
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--url") have_url = parse_url(v, "http://", 80, o.base);
    else if (a == "--target") o.target_s = std::atoi(v);
    else if (a == "--keepalive") o.keepalive = std::atoi(v) != 0;
    else if (!parse_common_flag(a, v, o.base)) return false;
  }
  // The target must be between 1 and 60 seconds.
  return have_url && options_valid(o.base) && o.target_s > 0 && o.target_s <= 60;
}

}  // namespace

int main(int argc, char** argv) {
  HlsOptions o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: hls_load --url http://127.0.0.1:PORT/PLAYLIST.m3u8 [--target S] [--keepalive 0|1]\n%s",
                 kCommonUsage);
    return 2;
  }
  process_setup(o.base.players);
  HlsLoad load(o);
  return load.run();
}
