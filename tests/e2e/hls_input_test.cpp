// An HLS source end to end: ffmpeg writes a live HLS stream (a test picture and a tone,
// 2 s segments, a sliding list of 5) into a folder that Debian's nginx serves on a free
// loopback port; a channel whose source is that playlist plays over HTTP as MPEG-TS for
// 60 s with every PID's continuity counters unbroken and the video and audio PTS rising
// in even steps: no segment repeated, none skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/os/process.h"
#include "core/os/time.h"
#include "net/socket.h"
#include "support/harness.h"

namespace {

const char* kNginx = "/usr/sbin/nginx";
constexpr int64_t kPlaySeconds = 60;

bool have_tools() {
  return ::access(kNginx, X_OK) == 0 &&
         kxt::run_tool({"sh", "-c", "ffmpeg -hide_banner -encoders | grep -q libx264"}, 10000) != "<failed>";
}

// nginx in the foreground serving root on 127.0.0.1:port; all it writes stays in its folder.
class Nginx {
 public:
  Nginx(int port, const std::string& root) : port_(port) {
    const std::string d = dir_.path();
    kxt::spit(dir_ / "nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
              "error_log " + (dir_ / "error.log") + " info;\npid " + (dir_ / "nginx.pid") + ";\n"
              "events { worker_connections 64; }\n"
              "http {\n  access_log off;\n"
              "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
              "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
              "  scgi_temp_path " + d + "/scgi;\n"
              "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
              "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + root +
              "; location / { add_header Cache-Control no-cache; } }\n}\n");
  }
  ~Nginx() { proc_.stop(3000); }
  bool start() {
    return kxt::spawn_logged(proc_, {kNginx, "-p", dir_.path(), "-e", dir_ / "error.log", "-c", dir_ / "nginx.conf"},
                             dir_ / "stderr.log") &&
           kxt::wait_until(
               [this] {
                 kx::Socket probe;
                 return kx::tcp_connect("127.0.0.1", port_, 1000, nullptr, probe) == 1;
               },
               15000);
  }
  std::string log() const { return kxt::slurp(dir_ / "error.log") + kxt::slurp(dir_ / "stderr.log"); }

 private:
  int port_;
  kxt::TempDir dir_;
  kx::Process proc_;
};

// Reads an HTTP answer for `seconds`; the body after the head.
std::string read_for(int port, const std::string& path, int64_t seconds) {
  kx::Socket s;
  if (kx::tcp_connect("127.0.0.1", port, 5000, nullptr, s) != 1) return {};
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!kx::send_all(s.fd(), req.data(), req.size(), 5000)) return {};
  std::string got;
  char buf[65536];
  const int64_t end = kx::mono_ms() + seconds * 1000;
  while (kx::mono_ms() < end && got.size() < (512u << 20)) {
    const long n = kx::recv_some(s.fd(), buf, sizeof buf, 200);
    if (n == -2) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

// What the TS stream shows: continuity breaks per PID and the PTS of each PES stream.
struct TsCheck {
  int packets = 0;
  int sync_losses = 0;
  std::map<int, int> cc_breaks;                 // PID -> breaks
  std::map<int, std::vector<int64_t>> pts;      // stream id -> PTS in order (90 kHz)
};

TsCheck check_ts(const std::string& ts) {
  TsCheck r;
  std::map<int, int> last_cc;
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
    if (p[0] != 0x47) {
      ++r.sync_losses;
      break;
    }
    ++r.packets;
    const int pid = (p[1] & 0x1f) << 8 | p[2];
    if (pid == 0x1fff) continue;
    const int afc = (p[3] >> 4) & 3;
    const int cc = p[3] & 0x0f;
    const bool discontinuity = (afc & 2) && p[4] > 0 && (p[5] & 0x80);
    if (afc & 1) {
      auto it = last_cc.find(pid);
      if (it != last_cc.end() && !discontinuity && cc != ((it->second + 1) & 0x0f) && cc != it->second)
        ++r.cc_breaks[pid];
      last_cc[pid] = cc;
    }
    const std::size_t payload = 4 + ((afc & 2) ? 1u + p[4] : 0u);
    if (!(p[1] & 0x40) || !(afc & 1) || payload + 14 > 188) continue;
    const uint8_t* pes = p + payload;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80)) continue;
    const int64_t pts = (int64_t{pes[9]} >> 1 & 7) << 30 | int64_t{pes[10]} << 22 | (int64_t{pes[11]} >> 1) << 15 |
                        int64_t{pes[12]} << 7 | int64_t{pes[13]} >> 1;
    r.pts[pes[3]].push_back(pts);
  }
  return r;
}

class HlsInputE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "nginx and ffmpeg with libx264 are needed";
    port_ = kxt::free_port();
    ASSERT_GT(port_, 0);
    ::mkdir((hls_ / "live").c_str(), 0755);
    nginx_ = std::make_unique<Nginx>(port_, hls_.path());
    ASSERT_TRUE(nginx_->start()) << nginx_->log();
    // The live HLS writer: segments and list written whole, then renamed into place.
    ASSERT_TRUE(kxt::spawn_logged(
        writer_,
        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-re", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:v",
         "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "2", "-hls_list_size", "5",
         "-hls_flags", "delete_segments+temp_file", "-hls_segment_filename", hls_ / "live/seg%d.ts",
         hls_ / "live/index.m3u8"},
        hls_ / "writer.err"));
    ASSERT_TRUE(kxt::wait_until([this] { return !kxt::slurp(hls_ / "live/index.m3u8").empty(); }, 30000))
        << kxt::slurp(hls_ / "writer.err");
  }
  void TearDown() override {
    writer_.stop(3000);
    nginx_.reset();
  }

  int port_ = 0;
  kxt::TempDir hls_;
  std::unique_ptr<Nginx> nginx_;
  kx::Process writer_;
};

TEST_F(HlsInputE2e, LiveHlsFromNginxPlaysCleanOverHttpTsFor60s) {
  kxt::Server s;
  s.set("user_authorization", "0");
  s.set("channel_reconnection_interval", "1");
  const std::string src = "http://127.0.0.1:" + std::to_string(port_) + "/live/index.m3u8";
  kxt::spit(s.path("channel_definition.xml"),
            kxt::kXmlDecl + "<ch src=\"" + src + "\" tolerance=\"0\" category=\"Test\">HLS</ch>\r\n");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.wait_file("log/system.log", "HTTP Server Starting", 30000)) << s.output();
  auto admin = [&s] { return s.file("log/admin_system.log"); };
  ASSERT_TRUE(s.wait_file("log/admin_system.log", "CH [1]: Start M3u connect http://127.0.0.1:", 40000))
      << admin() << nginx_->log();

  const std::string ts = read_for(s.http_port, "/1.ch", kPlaySeconds);
  const TsCheck c = check_ts(ts);
  ASSERT_GT(c.packets, 1000) << admin() << s.file("log/system.log");
  EXPECT_EQ(c.sync_losses, 0);
  for (const auto& [pid, breaks] : c.cc_breaks) ADD_FAILURE() << "PID " << pid << ": " << breaks << " continuity breaks";
  // Video (0xE0) and audio (0xC0): PTS always rising, never by more than a second (a
  // skipped segment is 2 s), and covering most of the time read.
  for (const int id : {0xE0, 0xC0}) {
    SCOPED_TRACE(id);
    const auto it = c.pts.find(id);
    ASSERT_NE(it, c.pts.end());
    const std::vector<int64_t>& v = it->second;
    ASSERT_GT(v.size(), 100u);
    int backwards = 0, jumps = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      backwards += v[i] <= v[i - 1];
      jumps += v[i] - v[i - 1] > 90000;
    }
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(jumps, 0);
    EXPECT_GE(v.back() - v.front(), (kPlaySeconds - 15) * 90000) << (v.back() - v.front()) / 90000.0 << " s";
  }
  EXPECT_EQ(kxt::count_of(admin(), "HLS media sequence went back"), 0) << admin();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
