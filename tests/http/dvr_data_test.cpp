// Time-shift players through the HTTP server in process: the test publishes a channel, its
// recording table and small TS recordings with their index files, asks for a second of
// the recording the ways players do, and reads what comes: a PAT first, the asked second,
// on into the next file; the viewer counters come back; a file the recorder overwrites
// under a reader ends that file cleanly.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "core/os/time.h"
#include "http/http_server.h"
#include "ingest/channel_info.h"
#include "net/socket.h"
#include "support/harness.h"

namespace kx {
namespace {

constexpr int kPkt = 188, kDataPid = 0x100, kPmtPid = 0x30;
constexpr int64_t kStart = 1700000000;  // the wall-clock second of recording second 0

std::string pat() {
  std::string p(kPkt, '\xFF');
  const uint8_t head[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                          static_cast<uint8_t>(0xE0 | (kPmtPid >> 8)), static_cast<uint8_t>(kPmtPid & 0xFF),
                          0x11, 0x22, 0x33, 0x44};
  std::memcpy(p.data(), head, sizeof head);
  return p;
}

std::string plain(int pid) {
  std::string p(kPkt, '\xFF');
  p[0] = 0x47;
  p[1] = static_cast<char>(pid >> 8);
  p[2] = static_cast<char>(pid & 0xFF);
  p[3] = 0x10;
  return p;
}

// A video PES start with the PCR of stream time ms and ms itself as its mark; whole
// seconds are key frames (random access).
constexpr int kMarkAt = 24;
std::string timed(uint64_t ms) {
  std::string p = plain(kDataPid);
  p[1] = static_cast<char>(p[1] | 0x40);  // payload unit start
  p[3] = 0x30;  // adaptation field and payload
  p[4] = 7;
  p[5] = ms % 1000 == 0 ? 0x50 : 0x10;  // PCR flag, random access at whole seconds
  const uint64_t base = ms * 90;
  const uint8_t pcr[6] = {static_cast<uint8_t>(base >> 25), static_cast<uint8_t>(base >> 17),
                          static_cast<uint8_t>(base >> 9), static_cast<uint8_t>(base >> 1),
                          static_cast<uint8_t>(((base & 1) << 7) | 0x7E), 0};
  std::memcpy(&p[6], pcr, 6);
  const uint8_t pes[9] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
  std::memcpy(&p[12], pes, sizeof pes);
  std::memcpy(&p[kMarkAt], &ms, sizeof ms);
  return p;
}

bool is_timed(const uint8_t* p) { return ((p[1] & 0x1F) << 8 | p[2]) == kDataPid && (p[3] & 0x20); }
uint64_t mark_of(const uint8_t* p) {
  uint64_t ms;
  std::memcpy(&ms, p + kMarkAt, sizeof ms);
  return ms;
}

// Recording seconds [from, to) as one media file: every half second a PCR-timed packet
// (and filler), every second a PAT and PMT first; an index entry every 60 s at its PAT.
struct Recorded {
  std::string media;
  std::vector<std::pair<int64_t, int64_t>> entries;  // {second, offset}
};
Recorded record(int64_t from, int64_t to, int filler) {
  Recorded r;
  for (int64_t ms = from * 1000; ms < to * 1000; ms += 500) {
    if (ms % 1000 == 0) {
      if ((ms / 1000 - from) % 60 == 0)
        r.entries.push_back({ms / 1000, static_cast<int64_t>(r.media.size())});
      r.media += pat() + plain(kPmtPid);
    }
    r.media += timed(static_cast<uint64_t>(ms));
    for (int i = 0; i < filler; ++i) r.media += plain(0x1FFF);
  }
  return r;
}


// ---- FLV recordings ----

void put32(std::string& out, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>(v >> sh);
}

std::string flv_tag(int type, uint32_t ts, const std::string& body) {
  std::string out;
  out += static_cast<char>(type);
  const uint32_t n = static_cast<uint32_t>(body.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(ts >> 16);
  out += static_cast<char>(ts >> 8);
  out += static_cast<char>(ts);
  out += static_cast<char>(ts >> 24);
  out += std::string(3, '\0');
  out += body;
  put32(out, n + 11);
  return out;
}

const std::string kAvcConfig("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff", 10);
const std::string kAacConfig("\xAF\x00\x12\x10", 4);

// Recording seconds [from, to) as an FLV recording: its head, then a video tag every 40 ms
// (a keyframe each whole second) carrying its recording ms as the mark; the tags' own
// times run 5 s ahead, as a source's clock would. An entry every 60 s at its keyframe.
Recorded record_flv(int64_t from, int64_t to) {
  Recorded r;
  r.media = std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
  // The recorder heads each file with the source's onMetaData before the set-up.
  const std::string meta("\x02\x00\x0AonMetaData\x08\x00\x00\x00\x00\x00\x00\x09", 19);
  r.media += flv_tag(18, 0, meta) + flv_tag(9, 0, kAvcConfig) + flv_tag(8, 0, kAacConfig);
  for (int64_t ms = from * 1000; ms < to * 1000; ms += 40) {
    const bool key = ms % 1000 == 0;
    if (key && (ms / 1000 - from) % 60 == 0) r.entries.push_back({ms / 1000, static_cast<int64_t>(r.media.size())});
    std::string body(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
    body.append(reinterpret_cast<const char*>(&ms), sizeof ms);
    r.media += flv_tag(9, static_cast<uint32_t>(5000 + ms), body);
  }
  return r;
}

struct SeenTag {
  int type;
  uint32_t ts;
  std::string body;
};

// The tags of an FLV body after its file header; false when the framing is wrong.
bool flv_tags(const std::string& b, std::vector<SeenTag>& out) {
  if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return false;
  std::size_t at = 13;
  while (at + 15 <= b.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
    const uint32_t n = (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    const uint32_t ts = (uint32_t{p[7]} << 24) | (uint32_t{p[4]} << 16) | (uint32_t{p[5]} << 8) | p[6];
    if (at + 15 + n > b.size()) break;
    const auto* q = p + 11 + n;
    const uint32_t prev = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
    if (prev != n + 11) return false;
    out.push_back({p[0], ts, b.substr(at + 11, n)});
    at += 15 + n;
  }
  return true;
}

uint64_t flv_mark(const SeenTag& t) {
  uint64_t ms = 0;
  if (t.body.size() >= 13) std::memcpy(&ms, t.body.data() + 5, sizeof ms);
  return ms;
}

class DvrPlayers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tcp_listen("127.0.0.1", 0, 16, listener_), 1);
    port_ = local_port(listener_.fd());
    ch_ = std::make_shared<Channel_Info>();
    ch_->def.nChannel_No = 1;
    ch_->def.nChannel_Type = kTypeDvr;
    ch_->def.tolerance = 0.99f;  // 1% of each PCR interval slept: fast, still paced
    ch_->rt.nChannel_Status.store(kStatusOn);
    ch_->rt.nSource_Valid.store(1);
    auto list = std::make_shared<MSK_IPTV_Channel_List>();
    list->ch.push_back(ch_);
    list->count = 1;
    publish_channel_table(list);
    g_http_state.store(kHttpRunning);
    make_dir(dir_ / kDvrFolder);
    make_dir(dir_ / dvr_channel_folder(1));
  }
  void TearDown() override {
    ch_->rt.nChannel_Status.store(kStatusOff);  // ends a player that still waits
    EXPECT_TRUE(released());
    g_http_state.store(kHttpStopped);
    publish_channel_table(nullptr);
  }

  // Writes file i of the recording (media and index) and its table entries.
  void put_file(DvrTable& t, int i, const Recorded& r, int format = kDvrTs) {
    t.files[static_cast<std::size_t>(i)].format.store(format);
    ASSERT_TRUE(kxt::spit(dir_ / dvr_media_name(1, i, format), r.media));
    std::string idx = "<Starttime>" + std::to_string(std::time(nullptr)) + "</Starttime>\r\n";
    for (const auto& [ts, off] : r.entries)
      idx += "<Timestamp offset=\"" + std::to_string(off) + "\">" + std::to_string(ts) + "</Timestamp>\r\n";
    ASSERT_TRUE(kxt::spit(dir_ / dvr_index_name(1, i), idx));
    for (const auto& [ts, off] : r.entries) t.add(i, ts, off);
  }

  // Files 0 and 1 recorded: seconds 30-210 (entries 30, 90, 150) and 210-390 (210, 270,
  // 330), file 1 still being recorded.
  DvrTablePtr two_files(int filler = 0) {
    auto t = std::make_shared<DvrTable>(1, 3, 60, kDvrTs);
    put_file(*t, 0, record(30, 210, filler));
    put_file(*t, 1, record(210, 390, filler));
    t->files[0].completed.store(1);
    t->cur_index.store(1);
    t->recording.store(1);
    t->start_time.store(kStart);
    ch_->rt.set_dvr(t);
    return t;
  }

  // A client asking for target; the server's command thread takes the other end.
  void ask(Socket& client, const std::string& target, int rcvbuf = 0) {
    ASSERT_EQ(tcp_connect("127.0.0.1", port_, 2000, nullptr, client), 1);
    if (rcvbuf > 0) ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    Socket server;
    sockaddr_in from{};
    ASSERT_EQ(tcp_accept(listener_.fd(), 2000, server, &from), 1);
    if (rcvbuf > 0) ::setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
    serve_connection(std::move(server), from, ++number_, port_);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: kx\r\n\r\n";
    ASSERT_TRUE(send_all(client.fd(), req.data(), req.size(), 2000));
  }

  // Reads until the body holds a timed packet with a mark of at least ms (or the end).
  static bool read_until_mark(Socket& c, std::string& got, uint64_t ms, int64_t timeout_ms = 20000) {
    const int64_t end = mono_ms() + timeout_ms;
    char buf[65536];
    std::size_t looked = 0;
    while (mono_ms() < end) {
      const std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t body = head + 4;
        looked = std::max(looked, body);
        for (; looked + kPkt <= got.size(); looked += kPkt) {
          const auto* p = reinterpret_cast<const uint8_t*>(got.data() + looked);
          if (is_timed(p) && mark_of(p) >= ms) return true;
        }
      }
      const long n = recv_some(c.fd(), buf, sizeof buf, 200);
      if (n == 0 || n == -1) return false;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  static std::string body_of(const std::string& got) {
    const std::size_t head = got.find("\r\n\r\n");
    return head == std::string::npos ? "" : got.substr(head + 4);
  }

  bool released() {
    return kxt::wait_until(
        [&] {
          http_players().release_pass(200);
          return http_players().live_sessions() == 0 && http_players().waiting_release() == 0;
        },
        20000);
  }
  std::string syslog() const { return kxt::slurp(dir_ / "log/system.log"); }
  // An FLV recording of two files played from query: the head, the first keyframe's
  // mark first_ms, then every 40 ms on to until_ms.
  void play_flv(const char* query, uint64_t first_ms, uint64_t until_ms);

  kxt::WorkDirScope dir_;
  Socket listener_;
  int port_ = 0;
  uint32_t number_ = 500;
  std::shared_ptr<Channel_Info> ch_;
};

// Each way of asking: the stream starts with a PAT at the asked second, every packet in
// sync, marks half a second apart with no gap, on into the next file; the player's
// viewer count comes back once it hangs up.
TEST_F(DvrPlayers, StartsAtTheAskedSecondAndGoesOnIntoTheNextFile) {
  struct Case {
    const char* what;
    std::string query;
    bool delay;
    uint64_t first_ms;
    std::string line;
    uint64_t until = 220000;  // read on to this mark (past the start of file 1)
  };
  const int64_t start = kStart;
  const Case cases[] = {
      {"timestamp", "?timestamp=130000", false, 130000, "Channel [1] can seek to Index =[0,1] TimeStamp=[90]"},
      {"timestamp between entries", "?timestamp=171400", false, 171000, "can seek to Index =[0,2] TimeStamp=[150]"},
      {"utc", "?utc=" + std::to_string(start + 250) + "&lutc=" + std::to_string(start + 390), false, 250000,
       "can seek to Index =[1,0] TimeStamp=[210]"},
      {"older than the recording", "?timestamp=0", false, 30000, "Channel [1] can not goto TimeStamp=[0]"},
      {"delay channel", "", true, 210000, "can seek to Index =[1,0] TimeStamp=[210]", 230000},
      // Not recorded yet: the newest PAT, at once, instead of silence until it is.
      {"a second not recorded yet", "?timestamp=999000", false, 389000, "CH[1] the asked second is not recorded yet",
       389500},
  };
  for (const Case& c : cases) {
    ch_->def.nChannel_Type = c.delay ? kTypeDelay : kTypeDvr;
    ch_->def.delay_amount = 2;
    ch_->def.delay_unit = kDelayMinutes;  // newest entry 330 - 120 s
    two_files();
    Socket client;
    ask(client, "/1.ch" + c.query);
    std::string got;
    ASSERT_TRUE(read_until_mark(client, got, c.until)) << c.what << syslog();
    EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c.what;
    const std::string body = body_of(got);
    ASSERT_GE(body.size(), static_cast<std::size_t>(kPkt));
    EXPECT_EQ(body.substr(0, kPkt), pat()) << c.what;
    uint64_t prev = 0;
    bool first = true;
    for (std::size_t at = 0; at + kPkt <= body.size(); at += kPkt) {
      const auto* p = reinterpret_cast<const uint8_t*>(body.data() + at);
      ASSERT_EQ(p[0], 0x47) << c.what << " at " << at;
      if (!is_timed(p)) continue;
      if (first) EXPECT_EQ(mark_of(p), c.first_ms) << c.what;
      else ASSERT_EQ(mark_of(p), prev + 500) << c.what << " at " << at;
      prev = mark_of(p);
      first = false;
    }
    EXPECT_EQ(kxt::count_of(syslog(), c.line), 1) << c.what << syslog();
    EXPECT_EQ(ch_->rt.Active_No.load(), 1) << c.what;
    client.close();
    ASSERT_TRUE(released()) << c.what;
    EXPECT_EQ(ch_->rt.Active_No.load(), 0) << c.what;
    kxt::spit(dir_ / "log/system.log", "");  // each case counts its own lines
  }
}

// An index entry that does not point at a packet start: the player finds the packet
// step and still starts at the PAT of the asked second.
TEST_F(DvrPlayers, EntryOffThePacketStepIsResynced) {
  auto t = std::make_shared<DvrTable>(1, 3, 60, kDvrTs);
  const Recorded r = record(30, 210, 0);
  ASSERT_TRUE(kxt::spit(dir_ / dvr_media_name(1, 0, kDvrTs), r.media));
  for (const auto& [ts, off] : r.entries) t->add(0, ts, off + 100);
  t->recording.store(1);
  ch_->rt.set_dvr(t);
  Socket client;
  ask(client, "/1.ch?timestamp=100000");
  std::string got;
  ASSERT_TRUE(read_until_mark(client, got, 100000)) << syslog();
  const std::string body = body_of(got);
  ASSERT_GE(body.size(), 3u * kPkt);
  EXPECT_EQ(body.substr(0, kPkt), pat());
  EXPECT_EQ(mark_of(reinterpret_cast<const uint8_t*>(body.data() + 2 * kPkt)), 100000u);
  EXPECT_EQ(kxt::count_of(syslog(), "CH[1] the recording is not in packet step"), 1) << syslog();
  client.close();
  ASSERT_TRUE(released());
}

// The end of the file being recorded is waited at, and what the recorder adds later is
// sent: the player follows the recording.
TEST_F(DvrPlayers, FollowsTheFileBeingRecorded) {
  DvrTablePtr t = two_files();
  Socket client;
  ask(client, "/1.ch?timestamp=380000");
  std::string got;
  ASSERT_TRUE(read_until_mark(client, got, 389500)) << syslog();
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::count_of(syslog(), "CH[1] waits for the recording of [") == 1; }))
      << syslog();
  const Recorded more = record(390, 400, 0);
  File f;
  ASSERT_TRUE(f.open(dir_ / dvr_media_name(1, 1, kDvrTs), File::kAppend));
  ASSERT_TRUE(f.write(more.media.data(), more.media.size()));
  f.close();
  ASSERT_TRUE(read_until_mark(client, got, 399500)) << syslog();
  client.close();
  ASSERT_TRUE(released());
  EXPECT_EQ(ch_->rt.Active_No.load(), 0);
}

// A time-shift value that is not a number is refused, not played as live; no counter moves.
TEST_F(DvrPlayers, MalformedTimeIsRefused) {
  two_files();
  for (const char* q : {"?timestamp=12x", "?utc=abc&lutc=1", "?timestamp=-5"}) {
    Socket client;
    ask(client, std::string("/1.ch") + q);
    std::string got;
    char buf[4096];
    for (long n; (n = recv_some(client.fd(), buf, sizeof buf, 10000)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, kR4_Unavailable) << q;
    ASSERT_TRUE(released()) << q;
  }
  EXPECT_EQ(ch_->rt.Watched_No.load(), 0);
  EXPECT_EQ(kxt::count_of(syslog(), "CH[1] time-shift value is not a number\n"), 3) << syslog();
}

// The recorder starts again (a new table for the same files) and goes on in the file the
// player stands at the end of: the player takes the new table and reads on there.
TEST_F(DvrPlayers, RecorderThatStartsAgainIsFollowed) {
  DvrTablePtr old = two_files();
  Socket client;
  ask(client, "/1.ch?timestamp=385000");
  std::string got;
  ASSERT_TRUE(read_until_mark(client, got, 389500)) << syslog();
  ASSERT_TRUE(kxt::wait_until([&] { return kxt::count_of(syslog(), "CH[1] waits for the recording of [") == 1; }))
      << syslog();
  // The old recorder ends: its file closed, the index moved on, nothing records.
  old->recording.store(0);
  old->cur_index.store(2);
  auto t = std::make_shared<DvrTable>(1, 3, 60, kDvrTs);
  for (int i = 0; i < 2; ++i) {
    const DvrFile& f = old->files[static_cast<std::size_t>(i)];
    for (int64_t e = 0; e < f.size(); ++e) t->add(i, f.ts(e), f.off(e));
  }
  t->files[0].completed.store(1);
  t->cur_index.store(1);
  t->recording.store(1);
  ch_->rt.set_dvr(t);
  const Recorded more = record(400, 405, 0);
  File f;
  ASSERT_TRUE(f.open(dir_ / dvr_media_name(1, 1, kDvrTs), File::kAppend));
  ASSERT_TRUE(f.write(more.media.data(), more.media.size()));
  f.close();
  ASSERT_TRUE(read_until_mark(client, got, 404500)) << syslog();
  client.close();
  ASSERT_TRUE(released());
  EXPECT_EQ(ch_->rt.Active_No.load(), 0);
}

// Without a published recording the player ends at once, its count given back.
TEST_F(DvrPlayers, ChannelWithoutRecordingEnds) {
  Socket client;
  ask(client, "/1.ch?timestamp=1000");
  std::string got;
  EXPECT_FALSE(read_until_mark(client, got, 0, 10000));
  EXPECT_EQ(kxt::count_of(syslog(), "Channel_DVR_HTP_DataThread (CH no.[1]) in not available\n"), 1) << syslog();
  ASSERT_TRUE(released());
  EXPECT_EQ(ch_->rt.Active_No.load(), 0);
  EXPECT_EQ(ch_->rt.Watched_No.load(), 1);
}

// The recorder rotates onto the file a slow player is still reading: that file ends for
// the player (nothing of the new recording is sent as if it were the old), and it goes
// on with the next file of the ring.
TEST_F(DvrPlayers, OverwrittenFileEndsCleanly) {
  auto t = std::make_shared<DvrTable>(1, 3, 60, kDvrTs);
  for (int i = 0; i < 4; ++i) {
    put_file(*t, i, record(30 + 180 * i, 210 + 180 * i, 20));
    t->files[static_cast<std::size_t>(i)].completed.store(i < 3 ? 1 : 0);
  }
  t->cur_index.store(3);
  t->recording.store(1);
  ch_->rt.set_dvr(t);
  Socket client;
  ask(client, "/1.ch?timestamp=30000", 8192);
  std::string got;
  ASSERT_TRUE(read_until_mark(client, got, 31000)) << syslog();
  // The rotation, in the recorder's order: the file's index emptied, then the file
  // rewritten from its start with the new recording.
  t->clear(0);
  t->add(0, 750, 0);
  t->cur_index.store(0);
  t->files[3].completed.store(1);
  const Recorded fresh = record(750, 760, 0);
  File f;
  ASSERT_TRUE(f.open(dir_ / dvr_media_name(1, 0, kDvrTs), File::kWriteTruncate));
  ASSERT_TRUE(f.write(fresh.media.data(), fresh.media.size()));
  f.close();
  ASSERT_TRUE(read_until_mark(client, got, 215000, 30000)) << syslog();
  const std::string body = body_of(got);
  uint64_t prev = 0;
  int jumps = 0;
  for (std::size_t at = 0; at + kPkt <= body.size(); at += kPkt) {
    const auto* p = reinterpret_cast<const uint8_t*>(body.data() + at);
    ASSERT_EQ(p[0], 0x47) << at;
    if (!is_timed(p)) continue;
    const uint64_t m = mark_of(p);
    ASSERT_LT(m, 750000u) << "the new recording was sent as the old at " << at;
    if (prev != 0 && m != prev + 500) {
      ++jumps;
      EXPECT_EQ(m, 210000u) << "the player went on elsewhere than the next file";
      EXPECT_EQ(body.substr(at - 2 * kPkt, kPkt), pat());
    }
    prev = m;
  }
  EXPECT_EQ(jumps, 1) << "the player was not inside the file when it was overwritten";
  EXPECT_GE(kxt::count_of(syslog(), "Open Time Shift FIlename =[" + (dir_ / dvr_media_name(1, 1, kDvrTs)) +
                                        "] is ready"),
            1)
      << syslog();
  client.close();
  ASSERT_TRUE(released());
  EXPECT_EQ(ch_->rt.Active_No.load(), 0);
}

// An FLV recording: the FLV head (header, onMetaData, AVC and AAC sequence headers), then
// tags from the keyframe of the asked second, times from 0 in 40 ms steps, on into the
// next file (whose own head is not sent as media).
TEST_F(DvrPlayers, FlvRecordingStartsAtTheKeyframeOfTheAskedSecond) {
  struct Case {
    const char* query;
    uint64_t first, until;
  } cases[] = {
      {"?timestamp=205500", 205000, 212000},
      {"?timestamp=999000", 389000, 389960},  // not recorded yet: the newest keyframe
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    play_flv(c.query, c.first, c.until);
    kxt::spit(dir_ / "log/system.log", "");
  }
}

void DvrPlayers::play_flv(const char* query, uint64_t first_ms, uint64_t until_ms) {
  auto t = std::make_shared<DvrTable>(1, 3, 60, kDvrFlv);
  put_file(*t, 0, record_flv(30, 210), kDvrFlv);
  put_file(*t, 1, record_flv(210, 390), kDvrFlv);
  t->files[0].completed.store(1);
  t->cur_index.store(1);
  t->recording.store(1);
  ch_->rt.set_dvr(t);
  Socket client;
  ask(client, std::string("/1.ch") + query);
  std::string got;
  std::vector<SeenTag> tags;
  const int64_t end = mono_ms() + 20000;
  auto reached = [&] {
    tags.clear();
    const std::string body = body_of(got);
    if (body.size() < 13) return false;
    if (!flv_tags(body, tags)) return true;  // checked below
    return !tags.empty() && flv_mark(tags.back()) >= until_ms;
  };
  char buf[65536];
  while (!reached() && mono_ms() < end) {
    const long n = recv_some(client.fd(), buf, sizeof buf, 200);
    if (n == 0 || n == -1) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  tags.clear();
  ASSERT_TRUE(flv_tags(body_of(got), tags)) << syslog();
  EXPECT_NE(got.find("video/x-flv"), std::string::npos);
  ASSERT_GE(tags.size(), 4u) << syslog();
  EXPECT_EQ(tags[0].type, 18);
  EXPECT_NE(tags[0].body.find("onMetaData"), std::string::npos);
  EXPECT_TRUE(tags[1].type == 9 && tags[1].body == kAvcConfig);
  EXPECT_TRUE(tags[2].type == 8 && tags[2].body == kAacConfig);
  ASSERT_EQ(flv_mark(tags[3]), first_ms) << "not the keyframe of the asked second";
  EXPECT_EQ(static_cast<uint8_t>(tags[3].body[0]), 0x17);
  EXPECT_EQ(tags[3].ts, 0u);
  uint64_t prev = first_ms;
  uint32_t prev_ts = 0;
  for (std::size_t i = 4; i < tags.size(); ++i) {
    if (tags[i].body == kAvcConfig || tags[i].body == kAacConfig) continue;  // the next file's head
    ASSERT_EQ(flv_mark(tags[i]), prev + 40) << i;
    ASSERT_EQ(tags[i].ts, prev_ts + 40) << i;
    prev = flv_mark(tags[i]);
    prev_ts = tags[i].ts;
  }
  EXPECT_GE(prev, until_ms);
  client.close();
  ASSERT_TRUE(released());
  EXPECT_EQ(ch_->rt.Active_No.load(), 0);
}

}  // namespace
}  // namespace kx
