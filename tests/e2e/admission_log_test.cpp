// Admission with the real server: what the log shows of a requested name, and the channel
// rights of the ".c4" form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/harness.h"

namespace {

const char* const kGroupsFile =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\r\n"
    "<group name=\"all\" connection=\"2\">\r\n<channel>0</channel>\r\n</group>\r\n"
    "<group name=\"gold\" connection=\"2\">\r\n<channel>1</channel>\r\n</group>\r\n";

// Passwords that hold an extension the path scan stops at.
std::string users_file() {
  std::string out = "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\r\n";
  // id, password, group; narrow may watch channel 1 only.
  const char* const users[][3] = {
      {"root", "kestrix", "all"}, {"dot", "zq.ts91", "all"}, {"hls", "zq.m3u8x", "all"}, {"narrow", "narrow", "gold"},
      {"chat", "my.chat", "all"}};
  for (const auto& u : users) {
    out += std::string("<userid>") + u[0] + "</userid>\r\n<password>" + u[1] +
           "</password>\r\n<rating_password>0000</rating_password>\r\n<group>" + u[2] + "</group>\r\n"
           "<channel_expired_time>12/31/2099</channel_expired_time>\r\n<pay_per_view>free</pay_per_view>\r\n"
           "<ppv_point>0.00</ppv_point>\r\n<userip></userip>\r\n<macid></macid>\r\n";
  }
  return out;
}

// The log line holding text, for the failure message.
std::string line_with(const std::string& t, const std::string& text) {
  const std::size_t at = t.find(text);
  if (at == std::string::npos) return "";
  const std::size_t from = t.rfind('\n', at);
  const std::size_t to = t.find('\n', at);
  return t.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - from);
}

class AdmissionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<kxt::Server>();
    srv_->set("user_authorization", "1");
    ASSERT_TRUE(kxt::spit(srv_->path("users/user_profile.xml"), users_file()));
    ASSERT_TRUE(kxt::spit(srv_->path("ch_config/group_definition.xml"), kGroupsFile));
  }
  void TearDown() override {
    if (srv_) srv_->stop();
  }
  bool start() { return srv_->start() && srv_->wait_file("log/system.log", "HTTP Server Starting", 30000); }
  // "<code> <content type> <bytes>" of a bounded curl fetch (code alone with code_only).
  std::string fetch(const std::string& path, bool code_only = true, const std::string& extra = "") {
    const std::string what = code_only ? "%{http_code}" : "%{http_code} %{content_type} %{size_download}";
    const std::string cmd = "curl -s --max-time 3 " + extra + " -o /dev/null -w '" + what + "' 'http://127.0.0.1:" +
                            std::to_string(srv_->http_port) + path + "'; exit 0";
    return kxt::run_tool({"/bin/sh", "-c", cmd}, 20000);
  }
  static bool streamed(const std::string& r) {
    return r.find("video/mp2t") != std::string::npos && std::atol(r.substr(r.rfind(' ') + 1).c_str()) > 10000;
  }
  std::string log() { return srv_->file("log/system.log"); }
  std::unique_ptr<kxt::Server> srv_;
};

// A name without an extension of its own is asked by name: an extension inside the query
// (part of the password) neither gives it a kind nor lands it on a channel, and the lines
// that show the name must not show the password.
TEST_F(AdmissionLog, RequestedNamesAreLoggedWithoutThePassword) {
  ASSERT_TRUE(start());
  EXPECT_EQ(fetch("/News?u=dot&p=zq.ts91"), "404");
  EXPECT_TRUE(kxt::wait_until([&] { return log().find("File not Found") != std::string::npos; }, 10000));
  EXPECT_EQ(fetch("/News?u=hls&p=zq.m3u8x"), "404");
  EXPECT_EQ(fetch("/News?u=chat&p=my.chat"), "404");
  EXPECT_TRUE(kxt::wait_until([&] { return kxt::count_of(log(), "[/News] File not Found") == 3; }, 10000)) << log();
  EXPECT_EQ(log().find("Username [chat] Request Channel"), std::string::npos);
  const std::string t = log();
  EXPECT_EQ(t.find("zq.ts"), std::string::npos) << line_with(t, "zq.ts");
  EXPECT_EQ(t.find("zq.m3u"), std::string::npos) << line_with(t, "zq.m3u");
}

// ".c4" asks for the same live channel as ".ch": the user's channel rights apply to it too.
TEST_F(AdmissionLog, ChannelRightsHoldForTheC4Form) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(kxt::wait_until([&] { return streamed(fetch("/2.ch?u=root&p=kestrix", false)); }, 40000));
  EXPECT_TRUE(streamed(fetch("/2.c4?u=root&p=kestrix", false, "--http1.0")));
  EXPECT_FALSE(streamed(fetch("/2.c4?u=narrow&p=narrow", false, "--http1.0")));
  EXPECT_TRUE(kxt::wait_until(
      [&] { return log().find("User [narrow] does not has right to watch CH[2]") != std::string::npos; }, 10000));
  EXPECT_EQ(log().find("Username [narrow] Start to watch CH[2]"), std::string::npos);
  // With user authorisation an HTTP/1.1 ".c4" gets the channel header, not the metadata
  // answer of an open server; byte for byte, as ".ch" gets it.
  const std::string want =
      "HTTP/1.1 200 OK\r\nDate: Fri,16 APr 2011\r\nServer: Kestrix/12.0\r\nConnection: Keep-Alive\r\n"
      "Content-Type: video/mp2t\r\n\r\n";
  for (const char* path : {"/2.c4?u=root&p=kestrix", "/2.ch?u=root&p=kestrix"}) {
    const std::string cmd = "curl -s --http1.1 --max-time 2 -D - -o /dev/null 'http://127.0.0.1:" +
                            std::to_string(srv_->http_port) + path + "'; exit 0";
    EXPECT_EQ(kxt::run_tool({"/bin/sh", "-c", cmd}, 20000), want) << path;
  }
}

// Basic credentials whose decoded name holds CR LF would write a forged line into the
// log: they are refused like any bad credentials, and the log gains no line of theirs.
TEST_F(AdmissionLog, CredentialsWithLineBreaksAreRefusedAndWriteNoLine) {
  ASSERT_TRUE(start());
  // "root\r\n2026/12/10 10:00:00 FORGED LINE:kestrix"
  const std::string forged = "-H 'Authorization: Basic cm9vdA0KMjAyNi8xMi8xMCAxMDowMDowMCBGT1JHRUQgTElORTprZXN0cml4'";
  EXPECT_EQ(fetch("/2.ch", true, forged), "401");
  EXPECT_TRUE(kxt::wait_until(
      [&] { return log().find("credentials hold control characters") != std::string::npos; }, 10000));
  const std::string t = log();
  EXPECT_EQ(t.find("\n2026/12/10 10:00:00 FORGED"), std::string::npos) << line_with(t, "FORGED");
}

}  // namespace
