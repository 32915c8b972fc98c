// Admission with the real server and real clients: credentials in the query and in Basic
// authentication, expiry, channel rights, the per-user allowance with eviction, the
// server-wide limit, the blacklist, bound addresses, PIN accounts and hostile input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/os/file.h"
#include "core/os/time.h"
#include "support/harness.h"

namespace {

struct TestUser {
  const char* id;
  const char* password;
  const char* group;
  const char* expiry;
  const char* ip;
};

// Groups: "all" every channel with two players, "solo" every channel with one, "gold"
// channel 1 only, "quad" every channel with three, "one2" every channel with one.
const char* const kGroups =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\r\n"
    "<group name=\"all\" connection=\"2\">\r\n<channel>0</channel>\r\n</group>\r\n"
    "<group name=\"solo\" connection=\"1\">\r\n<channel>0</channel>\r\n</group>\r\n"
    "<group name=\"gold\" connection=\"2\">\r\n<channel>1</channel>\r\n</group>\r\n"
    "<group name=\"quad\" connection=\"3\">\r\n<channel>0</channel>\r\n</group>\r\n"
    "<group name=\"one2\" connection=\"1\">\r\n<channel>0</channel>\r\n</group>\r\n";

const TestUser kUsers[] = {
    {"root", "kestrix", "all", "12/31/2099", ""},
    {"alice", "secret", "all", "12/31/2099", ""},
    {"old", "old", "all", "01/01/2020", ""},
    {"gold2", "gold2", "gold2", "12/31/2099", ""},  // no such group: not "gold"
    {"narrow", "narrow", "gold", "12/31/2099", ""},
    {"solo", "solo", "solo", "12/31/2099", ""},
    {"many", "many", "quad", "12/31/2099", ""},
    {"bound", "bound", "all", "12/31/2099", "127.0.0.7"},
    {"pin", "pin", "all", "30", ""},
    {"one", "one", "one2", "12/31/2099", ""},
};

std::string users_file() {
  std::string out = "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\r\n";
  for (const TestUser& u : kUsers) {
    out += std::string("<userid>") + u.id + "</userid>\r\n<password>" + u.password +
           "</password>\r\n<rating_password>0000</rating_password>\r\n<group>" + u.group +
           "</group>\r\n<channel_expired_time>" + u.expiry +
           "</channel_expired_time>\r\n<pay_per_view>free</pay_per_view>\r\n<ppv_point>0.00</ppv_point>\r\n"
           "<userip>" + u.ip + "</userip>\r\n<macid></macid>\r\n";
  }
  return out;
}

// A server with the users above and authorisation on.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<kxt::Server>();
    srv_->set("user_authorization", "1");
    srv_->set("time_expired_video_path", "media/sample.ts");
    ASSERT_TRUE(kxt::spit(srv_->path("users/user_profile.xml"), users_file()));
    ASSERT_TRUE(kxt::spit(srv_->path("ch_config/group_definition.xml"), kGroups));
  }
  void TearDown() override {
    if (srv_) srv_->stop();
  }
  bool start() {
    return srv_->start() && srv_->wait_file("log/system.log", "HTTP Server Starting", 30000) && ready();
  }
  // Ready once the looping channel streams to the administrator.
  bool ready() {
    return kxt::wait_until([&] { return streamed(fetch("/2.ch?u=root&p=kestrix")); }, 40000);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(srv_->http_port) + path;
  }
  // "<code> <content type> <bytes>" of a bounded curl fetch, from a source address.
  std::string fetch(const std::string& path, const std::string& from = "127.0.0.1",
                    const std::vector<std::string>& extra = {}) {
    std::string cmd = "curl -s --max-time 3 --interface " + from + " -o /dev/null -w '%{http_code} %{content_type} %{size_download}'";
    for (const std::string& e : extra) cmd += " '" + e + "'";
    cmd += " '" + url(path) + "'; exit 0";
    return kxt::run_tool({"/bin/sh", "-c", cmd}, 20000);
  }
  static bool streamed(const std::string& r) {
    return r.find("video/mp2t") != std::string::npos && std::atol(r.substr(r.rfind(' ') + 1).c_str()) > 10000;
  }
  std::string log() { return srv_->file("log/system.log"); }
  std::unique_ptr<kxt::Server> srv_;
};

// Every "owns [a] connections, currnet [n] connections" line of a user: the largest n
// seen, and the last one.
void counts_of(const std::string& text, const std::string& user, int& max_n, int& last_n) {
  const std::regex re("Username \\[" + user + "\\] : owns \\[(\\d+)\\] connections, currnet \\[(-?\\d+)\\]");
  max_n = -1;
  last_n = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    const int n = std::stoi((*it)[2].str());
    max_n = std::max(max_n, n);
    last_n = n;
  }
}

// The n of every "Username [user] : currnet [n] connections" line, in log order: the count
// an admission reads just before it counts its player.
std::vector<int> counts_before_admission(const std::string& text, const std::string& user) {
  const std::regex re("Username \\[" + user + "\\] : currnet \\[(-?\\d+)\\] connections");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

// How many "owns [a] connections, currnet [n]" lines a user has: one per player counted and
// one per player that left. They are written after the user's lock is let go, so their
// order says nothing; their number does.
int count_and_leave_lines(const std::string& text, const std::string& user) {
  const std::regex re("Username \\[" + user + "\\] : owns \\[\\d+\\] connections, currnet");
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// A raw player: asks for a channel and reads whatever comes.
struct Player {
  int fd = -1;
  long got = 0;
  bool closed = false;
  ~Player() {
    if (fd >= 0) ::close(fd);
  }
  bool open(int port, const std::string& path) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string req = "GET " + path + " HTTP/1.0\r\nUser-Agent: kxt-player\r\n\r\n";
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  void pump() {
    char buf[65536];
    while (fd >= 0 && !closed) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return;
      }
      got += n;
    }
  }
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    closed = true;
  }
};

TEST_F(Admission, CredentialsExpiryAndRights) {
  ASSERT_TRUE(start());
  // ffprobe with the query form and with Basic authentication (answering our 401).
  const std::string probe_q = kxt::run_tool(
      {"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
       url("/2.ch?u=alice&p=secret")},
      40000);
  EXPECT_NE(probe_q.find("h264"), std::string::npos) << probe_q;
  EXPECT_NE(probe_q.find("aac"), std::string::npos) << probe_q;
  const std::string probe_b = kxt::run_tool(
      {"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
       "http://alice:secret@127.0.0.1:" + std::to_string(srv_->http_port) + "/2.ch"},
      40000);
  EXPECT_NE(probe_b.find("h264"), std::string::npos) << probe_b;
  // A wrong password fails for ffprobe, and the password never reaches the log.
  const std::string bad = kxt::run_tool({"ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries",
                                         "stream=codec_name", "-of", "csv=p=0", url("/2.ch?u=alice&p=wrongpass")},
                                        40000);
  EXPECT_EQ(bad.find("h264"), std::string::npos) << bad;
  EXPECT_EQ(log().find("wrongpass"), std::string::npos);
  EXPECT_EQ(log().find("secret"), std::string::npos);
  // An expired user gets the "time expired" video: ffprobe sees its size.
  const std::string sample = kxt::slurp(srv_->path("media/sample.ts"));
  const std::string expired = kxt::run_tool(
      {"ffprobe", "-v", "error", "-show_entries", "format=size", "-of", "csv=p=0", url("/2.ch?u=old&p=old")}, 40000);
  EXPECT_EQ(std::atol(expired.c_str()), static_cast<long>(sample.size())) << expired;
  // Outside the channel's group, and a group name that only starts like a real one.
  EXPECT_TRUE(streamed(fetch("/2.ch?u=alice&p=secret")));
  EXPECT_FALSE(streamed(fetch("/2.ch?u=narrow&p=narrow")));
  EXPECT_NE(log().find("User [narrow] does not has right to watch CH[2]"), std::string::npos);
  EXPECT_FALSE(streamed(fetch("/1.ch?u=gold2&p=gold2")));
  // No credentials at all: 401 with the Basic challenge.
  EXPECT_EQ(fetch("/2.ch").substr(0, 3), "401");
  // Everyone left: no connection slot is still held.
  EXPECT_TRUE(kxt::wait_until([&] {
    const std::string t = log();
    const std::size_t at = t.rfind("The Total Connection is [");
    return at != std::string::npos && t.compare(at, 27, "The Total Connection is [0]") == 0;
  }, 20000));
}

// A user at the allowance whose next request will not stream (a HEAD) keeps the running
// stream: only a streaming request is counted.
TEST_F(Admission, RequestsThatDoNotStreamLeaveTheRunningStream) {
  ASSERT_TRUE(start());
  Player first;
  ASSERT_TRUE(first.open(srv_->http_port, "/2.ch?u=one&p=one"));
  ASSERT_TRUE(kxt::wait_until([&] { first.pump(); return first.got > 20000; }, 20000));
  EXPECT_EQ(fetch("/2.ch?u=one&p=one", "127.0.0.1", {"-I"}).substr(0, 3), "200");
  const long before = first.got;
  EXPECT_TRUE(kxt::wait_until([&] { first.pump(); return first.got > before + 20000; }, 20000));
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(log().find("Username [one] : Removed the previous connection"), std::string::npos);
  int max_n = 0, last_n = 0;
  counts_of(log(), "one", max_n, last_n);
  EXPECT_EQ(max_n, 1);
  first.close_now();
}

TEST_F(Admission, AllowanceEvictsTheOldestAndHoldsUnderABurst) {
  ASSERT_TRUE(start());
  // Allowance 1: a second player of the same user stops the first.
  Player first, second;
  ASSERT_TRUE(first.open(srv_->http_port, "/2.ch?u=solo&p=solo"));
  ASSERT_TRUE(kxt::wait_until([&] { first.pump(); return first.got > 20000; }, 20000));
  ASSERT_TRUE(second.open(srv_->http_port, "/2.ch?u=solo&p=solo"));
  EXPECT_TRUE(kxt::wait_until([&] { first.pump(); second.pump(); return first.closed && second.got > 20000; }, 20000));
  EXPECT_NE(log().find("Username [solo] : Removed the previous connection"), std::string::npos);
  second.close_now();

  // 20 players of one user with allowance 3 at once: never more than 3 counted.
  std::vector<std::unique_ptr<Player>> burst;
  for (int i = 0; i < 20; ++i) {
    burst.push_back(std::make_unique<Player>());
    ASSERT_TRUE(burst.back()->open(srv_->http_port, "/2.ch?u=many&p=many"));
  }
  EXPECT_TRUE(kxt::wait_until([&] {
    int n = 0, max_n = 0, last_n = 0;
    counts_of(log(), "many", max_n, last_n);
    for (auto& p : burst) p->pump();
    for (auto& p : burst) n += !p->closed && p->got > 0;
    return n >= 1 && n <= 3 && max_n == 3;
  }, 30000));
  const int players = static_cast<int>(burst.size());
  EXPECT_TRUE(kxt::wait_until([&] {
    for (auto& p : burst) p->pump();
    return static_cast<int>(counts_before_admission(log(), "many").size()) == players;
  }, 30000)) << "every player of the burst is admitted";
  for (auto& p : burst) p->close_now();
  // Settled once each admission has its leave; then a fresh admission, alone, reads the
  // count that is left: every player gone, none may still be held.
  int lines = 0;
  EXPECT_TRUE(kxt::wait_until([&] {
    lines = count_and_leave_lines(log(), "many");
    return lines == 2 * players;
  }, 30000)) << "count and leave lines " << lines;
  int max_n = 0, last_n = 0;
  counts_of(log(), "many", max_n, last_n);
  EXPECT_LE(max_n, 3);
  EXPECT_TRUE(streamed(fetch("/2.ch?u=many&p=many")));
  std::vector<int> before;
  EXPECT_TRUE(kxt::wait_until([&] {
    before = counts_before_admission(log(), "many");
    return static_cast<int>(before.size()) == players + 1;
  }, 20000));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), 0) << "connections still counted after every player left";
}

TEST_F(Admission, ServerWideLimitHoldsUnderABurst) {
  srv_->set("max_video_streaming_no", "4");
  ASSERT_TRUE(start());
  std::vector<std::unique_ptr<Player>> burst;
  for (int i = 0; i < 12; ++i) {
    burst.push_back(std::make_unique<Player>());
    // Different users so that no allowance is involved: alice (2), many (3), root (2).
    const char* who[] = {"u=alice&p=secret", "u=many&p=many", "u=root&p=kestrix"};
    ASSERT_TRUE(burst.back()->open(srv_->http_port, std::string("/2.ch?") + who[i % 3]));
  }
  // Refused players are closed without an answer; at most 4 stream.
  EXPECT_TRUE(kxt::wait_until([&] {
    int streaming = 0, closed = 0;
    for (auto& p : burst) {
      p->pump();
      streaming += !p->closed && p->got > 1000;
      closed += p->closed;
    }
    return streaming + closed == 12 && streaming >= 1;
  }, 30000));
  int streaming = 0;
  for (auto& p : burst) streaming += !p->closed && p->got > 1000;
  EXPECT_LE(streaming, 4);
  EXPECT_NE(log().find("Exceed Max Connection [4]"), std::string::npos);
  const std::regex total("The Total Connection is \\[(\\d+)\\]");
  const std::string t = log();
  for (auto it = std::sregex_iterator(t.begin(), t.end(), total); it != std::sregex_iterator(); ++it)
    EXPECT_LE(std::stoi((*it)[1].str()), 4);
}

TEST_F(Admission, BlacklistAndBoundAddress) {
  srv_->set("blacklist", "1");
  srv_->set("player_try_connection_no", "3");
  ASSERT_TRUE(start());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(streamed(fetch("/2.ch?u=alice&p=nope", "127.0.0.5")));
  // The address has used its tries: the right password no longer opens it...
  EXPECT_FALSE(streamed(fetch("/2.ch?u=alice&p=secret", "127.0.0.5")));
  // ...while another address streams.
  EXPECT_TRUE(streamed(fetch("/2.ch?u=alice&p=secret", "127.0.0.6")));
  // A user bound to one address streams only from it.
  EXPECT_TRUE(streamed(fetch("/2.ch?u=bound&p=bound", "127.0.0.7")));
  EXPECT_FALSE(streamed(fetch("/2.ch?u=bound&p=bound", "127.0.0.8")));
}

TEST_F(Admission, PinAccountActivatesOnce) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(streamed(fetch("/2.ch?u=pin&p=pin")));
  std::time_t later = std::time(nullptr) + 30 * 86400;
  std::tm tm{};
  localtime_r(&later, &tm);
  char want[48];
  std::snprintf(want, sizeof want, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  const std::string file_path = "users/user_profile.xml";
  ASSERT_TRUE(kxt::wait_until([&] { return srv_->file(file_path).find(want) != std::string::npos; }, 20000))
      << "expected expiry " << want;
  const std::string after_first = srv_->file(file_path);
  EXPECT_TRUE(streamed(fetch("/2.ch?u=pin&p=pin")));
  EXPECT_EQ(srv_->file(file_path), after_first);  // the second login changes nothing
  const std::string t = log();
  std::size_t n = 0;
  for (std::size_t at = t.find("PINCODR [pin] : is Enabled"); at != std::string::npos;
       at = t.find("PINCODR [pin] : is Enabled", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
}

// The security file's screens: a rejected player program gets 401 at the credential step,
// a rejected address is refused at the user check; everyone else streams.
TEST_F(Admission, SecurityFiltersRefuseByAgentAndAddress) {
  ASSERT_TRUE(kx::make_dir(srv_->path("security")));
  ASSERT_TRUE(kxt::spit(srv_->path("security/security_definition.xml"),
                        kxt::kXmlDecl + "<rejected_player>BadPlayer</rejected_player>\r\n"
                                        "<rejected_ip>127.0.0.9</rejected_ip>\r\n"));
  srv_->set("player_filter", "1");
  ASSERT_TRUE(start());
  EXPECT_EQ(fetch("/2.ch?u=alice&p=secret", "127.0.0.1", {"-A", "BadPlayer/2.1"}).substr(0, 3), "401");
  EXPECT_TRUE(streamed(fetch("/2.ch?u=alice&p=secret", "127.0.0.1", {"-A", "GoodPlayer/1.0"})));
  EXPECT_FALSE(streamed(fetch("/2.ch?u=alice&p=secret", "127.0.0.9", {"-A", "GoodPlayer/1.0"})));
  EXPECT_TRUE(streamed(fetch("/2.ch?u=alice&p=secret", "127.0.0.10", {"-A", "GoodPlayer/1.0"})));
}

TEST_F(Admission, HostileInputLeavesTheServerUp) {
  ASSERT_TRUE(kxt::spit(srv_->path("users/user_ip_country.csv"),
                        "Country_Type=9\n\"1\",\"2\"\n\"\"\"\n\"0x\",\"zz\",\"Q\n\x01\x02\"\"\"\"\"\"\n"));
  ASSERT_TRUE(start());
  const std::string long_user(2048, 'u');
  EXPECT_FALSE(streamed(fetch("/2.ch?u=" + long_user + "&p=secret")));
  EXPECT_FALSE(streamed(fetch("/2.ch?u=p=")));
  EXPECT_FALSE(streamed(fetch("/2.ch?u=p=&p=")));
  EXPECT_FALSE(streamed(fetch("/2.ch?menu=alice&ip=secret")));
  // "alice\0:secret" in Basic: refused.
  EXPECT_FALSE(streamed(fetch("/2.ch", "127.0.0.1", {"-H", "Authorization: Basic YWxpY2UAOnNlY3JldA=="})));
  EXPECT_TRUE(srv_->running());
  EXPECT_TRUE(streamed(fetch("/2.ch?u=alice&p=secret")));
  EXPECT_TRUE(streamed(fetch("/2.ch", "127.0.0.1", {"-u", "alice:secret"})));
}

}  // namespace
