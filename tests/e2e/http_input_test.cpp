// The HTTP source input end to end: kestrix_ringdump runs a channel whose source is an
// HTTP URL on loopback and dumps what a ring reader sees. Sources: ffmpeg's own HTTP
// server (chunked, TS and FLV), and a scripted server in the test that cuts heads and
// bodies at varied offsets, redirects, loops, serves HTML, garbage, RTP-prefixed TS, a
// chunked body and a playlist, and closes mid-stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/os/process.h"
#include "core/os/time.h"
#include "net/socket.h"
#include "support/harness.h"

namespace {

constexpr std::size_t kPacket = 188;

bool have_ffmpeg() { return kxt::run_tool({"ffmpeg", "-version"}, 10000) != "<failed>"; }

// A few seconds of H.264 and AAC in MPEG-TS, made once per run.
const std::string& fixture_ts() {
  static kxt::TempDir dir;
  static std::string data;
  if (data.empty() && have_ffmpeg()) {
    const std::string path = dir / "fixture.ts";
    kxt::run_tool({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
                   "lavfi", "-i", "sine=sample_rate=44100", "-t", "3", "-c:v", "libx264", "-g", "25", "-c:a", "aac",
                   "-f", "mpegts", path},
                  60000);
    data = kxt::slurp(path);
  }
  return data;
}

// A working folder for kestrix_ringdump with one channel reading src.
class WorkDir {
 public:
  WorkDir(const std::string& src, int reconnect_seconds) {
    kxt::copy_tree(std::string(KX_SOURCE_DIR) + "/demo", dir_.path());
    std::string cfg = kxt::slurp(dir_ / "kestrix_config.txt");
    const std::size_t at = cfg.find("channel_reconnection_interval=");
    if (at != std::string::npos) cfg.erase(at, cfg.find('\n', at) - at + 1);
    cfg += "channel_reconnection_interval=" + std::to_string(reconnect_seconds) + "\r\n";
    kxt::spit(dir_ / "kestrix_config.txt", cfg);
    kxt::spit(dir_ / "channel_definition.xml",
              "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\r\n<ch src=\"" + src +
                  "\" category=\"Test\">HTTP input</ch>\r\n");
  }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_ / name; }
  std::string log() const { return kxt::slurp(dir_ / "log/admin_system.log"); }

  // Runs kestrix_ringdump; true when it ended with code 0.
  bool dump(const std::string& out, std::size_t bytes, int seconds, bool flv = false) const {
    std::vector<std::string> argv = {KX_RINGDUMP_BINARY, dir_.path(), "1", out, std::to_string(bytes),
                                     std::to_string(seconds)};
    if (flv) argv.push_back("flv");
    return kxt::run_tool(argv, (seconds + 20) * 1000LL) != "<failed>";
  }

 private:
  kxt::TempDir dir_;
};

// How many continuity errors ffmpeg finds in a TS file; -1 when it could not tell.
int continuity_errors(const std::string& path) {
  const std::string out = kxt::run_tool(
      {"sh", "-c", "ffmpeg -nostdin -v debug -i \"$0\" -f null - 2>&1 | grep -c 'Continuity check failed'; true", path},
      60000);
  return out == "<failed>" || out.empty() ? -1 : std::stoi(out);
}

// ffmpeg serving a file once on http://127.0.0.1:port/name with -listen 1.
class FfmpegSource {
 public:
  FfmpegSource(const std::string& input, const std::string& format, int port, const std::string& name) {
    proc_.spawn({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", input, "-c", "copy", "-f", format, "-listen", "1",
                 "http://127.0.0.1:" + std::to_string(port) + "/" + name},
                {"PATH=/usr/local/bin:/usr/bin:/bin"}, "", kx::Process::kNullStdio);
  }
  ~FfmpegSource() { proc_.stop(3000); }

 private:
  kx::Process proc_;
};

// ---------------------------------------------------------------- scripted server

struct Request {
  std::string text;
  std::string path;
  int64_t at_ms = 0;
};

// Answers connections on 127.0.0.1, the n-th one with the n-th action; later ones are
// closed at once. Serves one TS file from a cursor that goes on across connections.
class ScriptedSource {
 public:
  using Action = std::function<void(ScriptedSource&, kx::Socket&)>;

  explicit ScriptedSource(std::string ts) : ts_(std::move(ts)) {
    kx::tcp_listen("127.0.0.1", 0, 16, listen_);
    port_ = kx::local_port(listen_.fd());
  }
  ~ScriptedSource() { stop(); }

  int port() const { return port_; }
  void add(Action a) { actions_.push_back(std::move(a)); }
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> l(lock_);
    return requests_;
  }
  bool script_done() { return served_.load() >= actions_.size(); }

  // ---- what an action can do

  // Sends data in pieces of the given sizes (cycled), now and then with a short pause so
  // the reader sees the cuts.
  static bool send_pieces(kx::Socket& s, const std::string& data, const std::vector<std::size_t>& sizes) {
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - off);
      if (!kx::send_all(s.fd(), data.data() + off, n, 5000)) return false;
      off += n;
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The head sent in two pieces cut at head_cut (the second one carries the first body
  // bytes), then amount bytes of TS from the cursor's packet, in pieces; the cursor
  // moves on by what was sent.
  void serve_ts(kx::Socket& s, const std::string& head, std::size_t head_cut, std::size_t amount,
                const std::vector<std::size_t>& pieces, const std::string& prefix = "", bool chunked = false) {
    const std::size_t from = cursor_ / kPacket * kPacket;  // a packet cut off last time comes whole
    const std::size_t n = std::min(amount, ts_.size() - from);
    std::string body = prefix + ts_.substr(from, n);
    if (chunked) body = chunk(body, {1, 100, 4000, 188, 17});
    const std::string all = head + body;
    head_cut = std::min(head_cut, head.size());
    if (!kx::send_all(s.fd(), all.data(), head_cut, 5000)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t first = std::min<std::size_t>(all.size() - head_cut, head.size() - head_cut + 33);
    if (!kx::send_all(s.fd(), all.data() + head_cut, first, 5000)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (send_pieces(s, all.substr(head_cut + first), pieces)) cursor_ = from + n;
  }

  static std::string chunk(const std::string& body, const std::vector<std::size_t>& sizes) {
    std::string out;
    std::size_t off = 0;
    for (std::size_t i = 0; off < body.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], body.size() - off);
      char line[32];
      std::snprintf(line, sizeof line, "%zx%s\r\n", n, i % 2 ? ";ext=1" : "");
      out += line + body.substr(off, n) + "\r\n";
      off += n;
    }
    return out + "0\r\n\r\n";
  }

  static void reply(kx::Socket& s, const std::string& text) { kx::send_all(s.fd(), text.data(), text.size(), 5000); }

  // Ends the connection with a reset instead of a close.
  static void reset(kx::Socket& s) {
    const linger l{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s.release());
  }

  // TS bytes from the cursor's packet, without moving the cursor.
  std::string ahead(std::size_t n) const { return ts_.substr(cursor_ / kPacket * kPacket, n); }

  std::size_t cursor() const { return cursor_; }

 private:
  void run() {
    while (!stop_) {
      kx::Socket c;
      if (kx::tcp_accept(listen_.fd(), 100, c) != 1) continue;
      Request r;
      r.at_ms = kx::mono_ms();
      // The request head, up to its blank line.
      char buf[4096];
      const int64_t end = kx::mono_ms() + 5000;
      while (r.text.find("\r\n\r\n") == std::string::npos && r.text.size() < 8192 && kx::mono_ms() < end) {
        const long n = kx::recv_some(c.fd(), buf, sizeof buf, 200);
        if (n == 0 || n == -1) break;
        if (n > 0) r.text.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t sp = r.text.find(' ');
      if (sp != std::string::npos) r.path = r.text.substr(sp + 1, r.text.find(' ', sp + 1) - sp - 1);
      std::size_t index;
      {
        std::lock_guard<std::mutex> l(lock_);
        requests_.push_back(r);
        index = requests_.size() - 1;
      }
      if (index < actions_.size()) {
        actions_[index](*this, c);
        served_ = index + 1;
      }
      ::shutdown(c.fd(), SHUT_WR);  // the peer reads all that was sent, then the end
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string ts_;
  std::size_t cursor_ = 0;
  kx::Socket listen_;
  int port_ = 0;
  std::vector<Action> actions_;
  std::atomic<std::size_t> served_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Request> requests_;
};

const std::string kTsHead = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";

std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 301 ? " Moved Permanently" : " Found") +
         "\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

// ffmpeg's -listen server answers chunked: the dump is exactly what ffmpeg sends.
TEST(HttpInput, FfmpegTsSourceIsDumpedByteExact) {
  if (fixture_ts().empty()) GTEST_SKIP() << "ffmpeg with libx264 and aac is needed";
  kxt::TempDir tmp;
  kxt::spit(tmp / "fixture.ts", fixture_ts());
  // What ffmpeg's muxer makes of the file, written to a file instead of a socket.
  kxt::run_tool({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", tmp / "fixture.ts", "-c", "copy", "-f", "mpegts",
                 tmp / "ref.ts"},
                60000);
  const std::string ref = kxt::slurp(tmp / "ref.ts");
  ASSERT_GT(ref.size(), 10000u);

  const int port = kxt::free_port();
  WorkDir wd("http://127.0.0.1:" + std::to_string(port) + "/x.ts", 1);
  FfmpegSource src(tmp / "fixture.ts", "mpegts", port, "x.ts");
  ASSERT_TRUE(wd.dump(tmp / "dump.ts", ref.size(), 30)) << wd.log();
  const std::string dump = kxt::slurp(tmp / "dump.ts");
  EXPECT_EQ(dump.size(), ref.size());
  EXPECT_TRUE(dump == ref) << "the dump differs from what ffmpeg sent";
  EXPECT_EQ(continuity_errors(tmp / "dump.ts"), 0);
  const std::string log = wd.log();
  EXPECT_NE(log.find("CH [1]: connects source url \n"), std::string::npos) << log;
  EXPECT_NE(log.find("CH [1]: Start to receive MP2T Stream\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CH [1]: Finished to Check Video Input Format\n"), std::string::npos) << log;
}

// One channel through a whole script of answers; the TS cursor goes on across the
// connections, so what the ring holds in the end is the whole file, byte for byte.
TEST(HttpInput, ScriptedSourceCutsRedirectsJunkAndReconnects) {
  const std::string ts = fixture_ts();
  if (ts.empty()) GTEST_SKIP() << "ffmpeg with libx264 and aac is needed";
  ScriptedSource s(ts);
  const int port = s.port();
  ASSERT_GT(port, 0);
  const std::size_t third = ts.size() / 3;
  const std::string rtp = {'\x80', '\x21', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x12', '\x34', '\x56', '\x78'};

  // 0: the head cut after 5 bytes, an uneven amount of TS, then closed mid-packet.
  s.add([&](ScriptedSource& me, kx::Socket& c) { me.serve_ts(c, kTsHead, 5, third / 2 + 77, {1, 187, 189, 7, 1316, 5000}); });
  // 1: reset after the head and less than two packets: a read error, nothing kept.
  s.add([](ScriptedSource& me, kx::Socket& c) {
    ScriptedSource::reply(c, kTsHead);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptedSource::reply(c, me.ahead(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptedSource::reset(c);
  });
  // 2-3: a temporary redirect to a bare path; RTP-prefixed TS there, head cut inside
  // its blank line.
  s.add([](ScriptedSource&, kx::Socket& c) { ScriptedSource::reply(c, redirect(302, "/real.ts")); });
  s.add([&](ScriptedSource& me, kx::Socket& c) { me.serve_ts(c, kTsHead, kTsHead.size() - 1, third / 2, {1000, 3}, rtp); });
  // 4-5: a temporary redirect to a full URL; a chunked body, properly ended.
  s.add([port](ScriptedSource&, kx::Socket& c) {
    ScriptedSource::reply(c, redirect(307, "http://127.0.0.1:" + std::to_string(port) + "/full.ts"));
  });
  s.add([&](ScriptedSource& me, kx::Socket& c) {
    me.serve_ts(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 20, third, {777, 2}, "", true);
  });
  // 6-7: a permanent redirect; an HTML page there.
  s.add([](ScriptedSource&, kx::Socket& c) { ScriptedSource::reply(c, redirect(301, "/moved.ts")); });
  s.add([](ScriptedSource&, kx::Socket& c) {
    ScriptedSource::reply(c, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>Not here</body></html>");
  });
  // 8: garbage instead of a response.
  s.add([](ScriptedSource&, kx::Socket& c) { ScriptedSource::reply(c, std::string(3000, '\x5a') + "\r\n\r\n"); });
  // 9-19: a redirect loop, given up after 10 redirects.
  s.add([](ScriptedSource&, kx::Socket& c) { ScriptedSource::reply(c, redirect(302, "/loop.ts")); });
  for (int i = 0; i < 10; ++i)
    s.add([](ScriptedSource&, kx::Socket& c) { ScriptedSource::reply(c, redirect(302, "loop.ts")); });
  // 20: the rest of the file with its length, cut at every kind of offset.
  s.add([&](ScriptedSource& me, kx::Socket& c) {
    const std::size_t from = me.cursor() / kPacket * kPacket;
    const std::string head = "HTTP/1.0 206 Partial Content\r\nContent-Length: " + std::to_string(ts.size() - from) + "\r\n\r\n";
    me.serve_ts(c, head, 12, ts.size(), {188, 1, 376, 13, 2048});
  });
  s.start();

  WorkDir wd("http://user:pass@127.0.0.1:" + std::to_string(port) + "/x.ts", 2);
  kxt::TempDir tmp;
  const bool ok = wd.dump(tmp / "dump.ts", ts.size(), 60);
  s.stop();
  const std::string log = wd.log();
  ASSERT_TRUE(ok) << log;
  const std::string dump = kxt::slurp(tmp / "dump.ts");
  EXPECT_EQ(dump.size(), ts.size());
  EXPECT_TRUE(dump == ts) << "the ring must hold the file, each byte once";
  EXPECT_EQ(continuity_errors(tmp / "dump.ts"), 0);

  const std::vector<Request> r = s.requests();
  ASSERT_GE(r.size(), 21u) << log;
  const std::vector<std::string> paths = {"/x.ts", "/x.ts", "/x.ts", "/real.ts", "/x.ts", "/full.ts", "/x.ts",
                                          "/moved.ts", "/moved.ts", "/moved.ts"};
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(r[i].path, paths[i]) << "request " << i;
  for (std::size_t i = 10; i <= 19; ++i) EXPECT_EQ(r[i].path, "/loop.ts") << "request " << i;
  EXPECT_EQ(r[20].path, "/moved.ts") << "the permanent redirect stays, the temporary ones do not";
  // Redirects are followed at once; a failure waits the reconnection delay (2002 ms).
  for (std::size_t i : {3u, 5u, 7u, 10u, 19u}) EXPECT_LT(r[i].at_ms - r[i - 1].at_ms, 1500) << "request " << i;
  for (std::size_t i : {1u, 2u, 4u, 6u, 8u, 9u, 20u}) EXPECT_GE(r[i].at_ms - r[i - 1].at_ms, 1900) << "request " << i;
  EXPECT_EQ(r[0].text,
            "GET /x.ts HTTP/1.0\r\nUser-Agent: Quillmarsh(Kestrix/12.2)\r\nRange: bytes=0-\r\nHost: 127.0.0.1:" +
                std::to_string(port) + "\r\nConnection: close\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_NE(r[5].text.find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << "same host, same credentials";
  EXPECT_TRUE(log.find("Warning: CH [1]: HTTP Socket Closed\n") != std::string::npos ||
              log.find("Warning: CH [1]: HTTP Response Error, Len[-1]\n") != std::string::npos)
      << "the reset is a read error\n" << log;

  for (const char* line : {"CH [1]: connects source url \n", "Warning: CH [1]: HTTP Socket Zero Bytes\n",
                           "CH [1]: reconnect it after [2] sec.\n", "CH [1]: Start to receive MP2T Stream\n",
                           "CH [1]: not MP4, FLV or M2T format\n", "Error: CH [1]: HTTP Response=[ZZZZ",
                           "CH [1]: too many redirects [10]\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A source that drips its answer head a byte at a time gets one deadline for the whole head
// (not one per read, which kept the channel for as long as the drip lasted); the input then
// connects again and takes the next answer's data.
TEST(HttpInput, DrippingAnswerHeadGivesWayAfterOneDeadline) {
  const std::string ts = fixture_ts();
  if (ts.empty()) GTEST_SKIP() << "ffmpeg with libx264 and aac is needed";
  ScriptedSource s(ts);
  s.add([](ScriptedSource&, kx::Socket& c) {
    const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'a');
    const int64_t end = kx::mono_ms() + 45000;
    for (std::size_t i = 0; i < head.size() && kx::mono_ms() < end; ++i) {
      if (!kx::send_all(c.fd(), &head[i], 1, 1000)) return;
      char b;
      const long n = kx::recv_some(c.fd(), &b, 1, 300);
      if (n == 0 || n == -1) return;  // the input gave up
    }
  });
  s.add([&](ScriptedSource& me, kx::Socket& c) { me.serve_ts(c, kTsHead, 5, ts.size(), {1316, 188}); });
  s.start();
  WorkDir wd("http://127.0.0.1:" + std::to_string(s.port()) + "/x.ts", 2);
  kxt::TempDir tmp;
  const bool ok = wd.dump(tmp / "dump.ts", ts.size(), 60);
  s.stop();
  const std::string log = wd.log();
  ASSERT_TRUE(ok) << log;
  EXPECT_TRUE(kxt::slurp(tmp / "dump.ts") == ts);
  const std::vector<Request> r = s.requests();
  ASSERT_GE(r.size(), 2u) << log;
  // The head's 10 s and the 2 s reconnection delay, with room for a slow machine; the drip
  // itself would last over 45 s.
  EXPECT_LT(r[1].at_ms - r[0].at_ms, 30000);
  EXPECT_NE(log.find("Warning: CH [1]: HTTP Response Timeout\n"), std::string::npos) << log;
}

// A playlist turns the channel into an HLS source, whether "#EXTM3U" comes with the head
// or after it.
TEST(HttpInput, PlaylistMakesTheChannelAnHlsSource) {
  ScriptedSource s("");
  s.add([](ScriptedSource&, kx::Socket& c) {
    ScriptedSource::reply(c, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n\r\n#EX");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ScriptedSource::reply(c, "TM3U\n#EXT-X-TARGETDURATION:2\n");
  });
  s.start();
  WorkDir wd("http://127.0.0.1:" + std::to_string(s.port()) + "/live/index", 1);
  kxt::TempDir tmp;
  wd.dump(tmp / "dump.ts", 1, 3);  // no data ever comes: it ends at its time limit
  s.stop();
  const std::string log = wd.log();
  EXPECT_NE(log.find("CH [1]: HTTP M3U Input\n"), std::string::npos) << log;
  // The HLS branch takes the channel over and reads the URL as a playlist.
  EXPECT_NE(log.find("CH [1] : Close M3U Connection\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("source type [22] is not pulled"), std::string::npos) << log;
}

// An FLV source: the FLV tag ring, after the channel's FLV header and sequence headers,
// rebuilds into a file that ffprobe reads with H.264 and AAC.
TEST(HttpInput, FfmpegFlvSourceRebuildsFromTheTagRing) {
  if (fixture_ts().empty()) GTEST_SKIP() << "ffmpeg with libx264 and aac is needed";
  kxt::TempDir tmp;
  kxt::spit(tmp / "fixture.ts", fixture_ts());
  const int port = kxt::free_port();
  WorkDir wd("http://127.0.0.1:" + std::to_string(port) + "/x.flv", 1);
  FfmpegSource src(tmp / "fixture.ts", "flv", port, "x.flv");
  ASSERT_TRUE(wd.dump(tmp / "dump.flv", 40000, 30, true)) << wd.log();
  const std::string streams = kxt::run_tool(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", tmp / "dump.flv"}, 30000);
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  const std::string errors = kxt::run_tool(
      {"sh", "-c", "ffmpeg -nostdin -v warning -i \"$0\" -f null - 2>&1", tmp / "dump.flv"}, 30000);
  EXPECT_EQ(errors, "") << "the rebuilt file decodes cleanly";
  const std::string log = wd.log();
  EXPECT_NE(log.find("CH [1]: Start to receive FLV Stream\n"), std::string::npos) << log;
}
