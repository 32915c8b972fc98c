// HTTPCmdThread: reads one request, decides what it asks for, checks it, answers with a
// header and hands the socket to one data thread -- or ends the session.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/channel_info.h"
#include "core/config.h"
#include "core/process_state.h"
#include "core/log.h"
#include "core/os/file.h"
#include "core/os/thread.h"
#include "core/os/time.h"
#include "core/text.h"
#include "http/head_gate.h"
#include "http/hls_answers.h"
#include "players/live_source.h"
#include "players/player_checks.h"
#include "subscribers/auth.h"
#include "subscribers/blacklist.h"
#include "subscribers/filters.h"
#include "http/http_request.h"
#include "http/http_server.h"
#include "ingest/input.h"
#include "movies/probe_cache.h"
#include "net/server_address.h"
#include "net/socket.h"
#include "net/wait.h"
#include "subscribers/admission.h"

namespace kx {

namespace {

constexpr int64_t kHeadDeadlineMs = 10000;  // the whole request head
constexpr int kSendMs = 30000;
constexpr int kInputFlvStream = 1;     // a channel whose input keeps an FLV tag ring

struct Cmd {
  explicit Cmd(PlayerSession& session) : s(session) {}
  PlayerSession& s;
  int no() const { return static_cast<int>(s.session_no); }

  ConfigPtr cfg = config();
  int auth = 0;
  std::string head;
  RequestLine line;
  PathClass pc;
  int cred_source = kCredFromQuery;
  std::string answer;  // what is sent before the data thread starts
  bool count_user = false;  // a checked user is counted once the request really streams
  std::shared_ptr<Channel_Info> ch;  // the channel to stream, once granted
  // A playlist answer (HLS, playlist channel) is built and sent here, whole: no data thread.
  bool playlist = false;
  bool rate_playlist = false;  // a transcoder's per-rate playlist, read into rate_text
  std::string rate_text;
  // A time-shift request: which form, its number (timestamp ms or utc seconds).
  int dvr = 0;
  int64_t dvr_value = 0;
  std::string utc_text, lutc_text;
};

enum TimeShiftForm : int { kDvrNone = 0, kDvrTimestamp = 1, kDvrUtc = 2, kDvrDelay = 3 };

// ---- helpers ----

bool send_text(Cmd& c, const std::string& text) {
  const int fd = c.s.sock.load();
  if (fd < 0 || text.empty()) return false;
  if (!send_all(fd, text.data(), text.size(), kSendMs)) {
    log_sys("Cmd Thread send TCP package error=[%d]\n", errno);
    return false;
  }
  return true;
}

// A final answer: sent, then the session ends without a data thread.
void refuse(Cmd& c, const std::string& answer) {
  c.answer = answer;
  c.s.stop.store(1);
  c.s.granted = false;
}

void refuse_page(Cmd& c, const char* stage) {
  c.s.status_a.store("RUNNING");
  c.s.status_b.store("RUNNING");
  c.s.stage.store(stage);
  refuse(c, http_answer_r5());
}

// An outside request text as the logs show it: password masked, control characters escaped.
std::string shown_request(std::string_view text) { return escape_controls(mask_request(text)); }

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

double play_length(int kind, const std::string& path) {
  if (kind == kKindPs) return cached_mp4_duration(path);
  double seconds = 0, kbit = 0;
  cached_flv_info(path, seconds, kbit);
  return seconds;
}

// Opens a served file under the program folder; false when it is missing or outside.
bool open_served(const std::string& name, std::string& real, File& f) {
  return resolve_request_file(g_work_dir, name, real) && f.open(real, File::kRead);
}

void write_player_time(PlayerSession& s) {
  std::tm t{};
  local_time(t);
  if (std::strftime(s.player_time, sizeof s.player_time, "%Y/%m/%d %H:%M:%S", &t) == 0) s.player_time[0] = '\0';
}

// ---- reading the head ----

bool read_head(Cmd& c) {
  PlayerSession& s = c.s;
  const int fd = s.sock.load();
  char buf[kHeadBufferSize];
  std::size_t held = 0;
  const auto ticket = http_head_gate().enter(s.ip);
  StopToken stop;
  stop.when([](const void*) { return !http_server_running(); }, nullptr)
      .when([](const void* t) { return static_cast<const HeadGate::Ticket*>(t)->closed(); }, ticket.get());
  // One deadline for the whole head: a byte now and then does not keep a connection.
  const Deadline until = Deadline::after(kHeadDeadlineMs);
  for (;;) {
    const Wait w = wait_readable(fd, stop, until);
    if (w == Wait::kStopped) {
      if (http_server_running())
        log_sys("Session[%d]: IP [%s] HTTP Socket [%d] unfinished head closed for a newer one\n", c.no(), s.ip, fd);
      return false;
    }
    if (w == Wait::kTimeout) {
      log_sys("Session[%d]: IP [%s] HTTP Socket [%d] TimeOut (HTTPCmdThread [0x%x])\n", c.no(), s.ip, fd,
              current_thread_id());
      return false;
    }
    if (w == Wait::kError) {
      log_sys("Session[%d]: IP [%s] HTTP Socket [%d] for select Command Closed by a client\n", c.no(), s.ip, fd);
      return false;
    }
    const long n = recv_some(fd, buf + held, sizeof buf - held, 0);
    if (n == -2) continue;
    if (n == 0) break;  // the peer finished sending: the head is what came
    if (n < 0) {
      log_sys("Session[%d]: IP [%s] HTTP Socket [%d] for Command Closed by a client\n", c.no(), s.ip, fd);
      return false;
    }
    held += static_cast<std::size_t>(n);
    const HeadState st = head_state(std::string_view(buf, held));
    if (st == HeadState::kTooLong) {
      log_sys("Session[%d]: IP [%s] Socket [%d] Receive More HTTP Data Len [%d] > 2048\n", c.no(), s.ip, fd,
              static_cast<int>(held));
      return false;
    }
    if (st == HeadState::kDone) break;
  }
  if (!http_server_running()) return false;
  c.head.assign(buf, held);
  return true;
}

// ---- credentials ----

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" of a query value as its byte; a '%' without two hex digits stays.
std::string percent_decoded(const std::string& v) {
  if (v.find('%') == std::string::npos) return v;
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const int hi = v[i] == '%' && i + 2 < v.size() ? hex_digit(v[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(v[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Credential extraction; false when refused (the 401 is prepared).
bool take_credentials(Cmd& c) {
  PlayerSession& s = c.s;
  Credentials cr;
  extract_credentials(c.line.target, c.head, c.cfg->sep1, c.cfg->sep2, cr);
  set_field(s.token, cr.token.c_str());
  if (cr.has_token) {
    std::string user, password;
    if (!resolve_token(cr.token, user, password)) {
      log_sys("[%s]: Unauthorization user \n", shown_request(c.head).c_str());
      refuse(c, kR2_Unauthorized);
      return false;
    }
    cr.user = user;
    cr.password = password;
  } else if (cr.source == kCredFromQuery) {
    // Playlists write odd names escaped; they come back here as they were.
    cr.user = percent_decoded(cr.user);
    cr.password = percent_decoded(cr.password);
  }
  if (!credentials_fit(cr)) {
    // Too long for the session's fields: refused whole, never cut to something else.
    log_sys("Session[%d]: IP [%s] credentials longer than their fields\n", c.no(), s.ip);
    record_failed_attempt(s.ip, "");
    refuse(c, kR2_Unauthorized);
    return false;
  }
  if (has_controls(cr.user) || has_controls(cr.password) || has_controls(cr.mac)) {
    // A line break in a name would write lines of its own into the logs.
    log_sys("Session[%d]: IP [%s] credentials hold control characters\n", c.no(), s.ip);
    record_failed_attempt(s.ip, "");
    refuse(c, kR2_Unauthorized);
    return false;
  }
  set_field(s.user, cr.user.c_str());
  set_field(s.password, cr.password.c_str());
  set_field(s.mac, cr.mac.empty() ? "N/A" : cr.mac.c_str());
  c.cred_source = cr.source;
  if (c.cfg->i(Key::player_filter) == 1 && player_filter_refuses(c.head)) {
    log_sys("Session[%d]: IP [%s] refused by the player filter\n", c.no(), s.ip);
    record_failed_attempt(s.ip, s.user);
    refuse(c, kR2_Unauthorized);
    return false;
  }
  return true;
}

// ---- substitute videos and pictures ----

// Serves a configured file in place of the refused or unavailable channel. False when
// there is no such path or it cannot be opened.
bool substitute(Cmd& c, const std::string& path) {
  PlayerSession& s = c.s;
  if (path.empty()) return false;
  std::string real;
  File f;
  if (!open_served(path, real, f)) return false;
  int kind = kKindPs;
  const char* type = ctype::kMp4;
  if (ends_with(path, ".PNG") || ends_with(path, ".png")) {
    kind = kKindFile;
    type = ctype::kPng;
  } else if (ends_with(path, ".JPG") || ends_with(path, ".jpg")) {
    kind = kKindFile;
    type = ctype::kJpeg;
  } else if (ends_with(path, ".ts")) {
    kind = kKindMedia;
    type = ctype::kMp2t;
  } else if (ends_with(path, ".flv")) {
    kind = kKindFlv;
    type = ctype::kFlv;
  } else if (ends_with(path, ".mov")) {
    type = ctype::kQuicktime;
  }
  const int64_t size = f.size();
  if (size < 0) return false;
  std::string header = http_answer_range(10, 0, size, size, "close");
  if (kind == kKindPs || kind == kKindFlv) header += duration_line(play_length(kind, real));
  header += content_type_line(type);
  s.open_file = std::move(f);
  s.range_start = 0;
  s.range_end = size;
  s.file_size = size;
  set_field(s.watching, path.c_str());
  s.kind = kind;
  s.granted = true;
  s.stop.store(0);
  c.ch.reset();  // the substitute is a file; nobody is counted as watching the channel
  c.answer = std::move(header);
  return true;
}

void substitute_or_page(Cmd& c, const std::string& path, const char* stage) {
  if (!substitute(c, path)) refuse_page(c, stage);
}

// ---- channel requests ----

int channel_by_name(const MSK_IPTV_Channel_List& t, std::string_view name) {
  const int n = channel_number_by_name(t, name);
  if (n > 0) log_sys("CH Name [%s] is CH[%d]\n", escape_controls(name).c_str(), n);
  return n;
}

bool wait_on_demand(Channel_Info& ch) {
  StopToken stop;
  stop.when([](const void*) { return !http_server_running(); }, nullptr);
  return wait_on_demand(ch, stop);
}

// A whole decimal number of at most 18 digits (no sign): the time-shift values.
bool whole_number(const std::string& v, int64_t& out) {
  if (v.empty() || v.size() > 18) return false;
  out = 0;
  for (char d : v) {
    if (d < '0' || d > '9') return false;
    out = out * 10 + (d - '0');
  }
  return true;
}

// Which time-shift form a channel request is: `timestamp=` (ms), `utc=` with `lutc=`
// (seconds since 1970), or any request of a delay channel. False when a value is not a
// number (refused: a player must not silently get live instead of the time it asked).
bool time_shift_form(Cmd& c, const Channel_Info& ch) {
  std::string v, lutc;
  c.dvr = kDvrNone;
  if (query_value(c.line.target, "timestamp", v, 32)) {
    if (!whole_number(v, c.dvr_value)) return false;
    c.dvr = kDvrTimestamp;
  } else if (query_value(c.line.target, "utc", v, 32) && query_value(c.line.target, "lutc", lutc, 32)) {
    int64_t unused = 0;
    if (!whole_number(v, c.dvr_value) || !whole_number(lutc, unused)) return false;
    c.dvr = kDvrUtc;
    c.utc_text = v;
    c.lutc_text = lutc;
  } else if (ch.def.defined_type() == kTypeDelay) {
    c.dvr = kDvrDelay;
  }
  return true;
}

// The output of a time-shift player: its muxer value, else the form of the recording
// (the channel's input form while nothing is recorded yet).
int time_shift_output_type(const Cmd& c, const Channel_Info& ch) {
  std::string v;
  if (query_value(c.line.target, "muxer", v, 8)) {
    if (v == "ts") return kOutTs;
    if (v == "flv") return kOutFlv;
  }
  const DvrTablePtr t = ch.rt.dvr();
  if (t) return t->format == kDvrFlv ? kOutFlv : kOutTs;
  return ch.rt.nInput_Format.load() == kInputFlvStream ? kOutFlv : kOutTs;
}

// The output a live channel request asks for: its muxer value, else the name's extension
// ("/chN.flv" asks for FLV), else the channel's own form (FLV inputs as FLV, the rest as TS).
int live_output_type(const Cmd& c, int format) {
  std::string v;
  if (query_value(c.line.target, "muxer", v, 8)) {
    if (v == "ts") return kOutTs;
    if (v == "flv") return kOutFlv;
  }
  const std::string_view path = std::string_view(c.line.path).substr(0, c.line.path.find('?'));
  for (const char* ext : {".flv", ".FLV"}) {
    const std::size_t n = std::strlen(ext);
    if (path.size() >= n && path.substr(path.size() - n) == ext) return kOutFlv;
  }
  return format == kInputFlvStream ? kOutFlv : kOutTs;
}

// ---- playlist requests ----

constexpr int kInputPlaylistFolder = 12;  // "playlist://folder": answered with its file list

bool is_playlist_name(const std::string& name) {
  for (const char* ext : {".m3u8", ".M3U8", ".m3u", ".M3U"})
    if (name.find(ext) != std::string::npos) return true;
  return false;
}

bool host_port_text(std::string_view v) {
  if (v.empty() || v.size() >= sizeof(PlayerSession::server_addr)) return false;
  for (char ch : v) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  return true;
}

// The host and port this server's own address gives players.
std::string own_server_address(const Cmd& c) { return server_ipv4() + ":" + c.cfg->t(Key::httpport); }

// The host and port a playlist's URLs point at: the request's server_ip_port= when it is a
// plain host:port (the next credential key after a ':' is not part of it), else our own.
std::string playlist_server(const Cmd& c) {
  const std::string& t = c.line.target;
  const std::size_t key = t.find("server_ip_port=");
  if (key != std::string::npos) {
    const std::size_t from = key + 15;
    std::string v = t.substr(from, t.find_first_of("& ", from) - from);
    const std::size_t eq = v.find('=');
    if (eq != std::string::npos) {
      const std::size_t colon = v.rfind(':', eq);
      v.resize(colon == std::string::npos ? 0 : colon);
    }
    if (host_port_text(v)) return v;
  }
  return own_server_address(c);
}

// The channel an HLS request names: "chN.m3u8", a per-rate playlist "hls_ch_N_rate.m3u8"
// (read whole now, from that channel's folder only) or a channel name. False when refused.
bool playlist_channel(Cmd& c, const MSK_IPTV_Channel_List* table, int& n) {
  PlayerSession& s = c.s;
  const std::string& name = c.pc.name;
  s.output_type = kOutHls;
  c.playlist = true;
  set_field(s.server_addr, playlist_server(c).c_str());
  const std::size_t slash = name.find_last_of("/\\");
  const std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
  char watching[32];
  if (last.compare(0, 7, "hls_ch_") == 0) {
    const int r = read_rate_playlist(g_work_dir, name, n, c.rate_text);
    if (r <= 0) {
      log_sys(r < 0 ? "Session[%d]: [%s] File format is wrong\n" : "Session[%d]: [%s] File not available\n", c.no(),
              shown_request(name).c_str());
      refuse(c, kR4_Unavailable);
      return false;
    }
    c.rate_playlist = true;
    return true;  // the watching name stays the file's path
  }
  if (last.size() > 2 && last.compare(0, 2, "ch") == 0 && last[2] >= '0' && last[2] <= '9') {
    n = channel_number_from_name(last);
  } else {
    const std::string bare = last.substr(0, std::min(last.find(".m3u"), last.find(".M3U")));
    n = table ? channel_by_name(*table, bare) : 0;
    if (n == 0) {
      log_sys("Session[%d]: [%s] no such channel\n", c.no(), shown_request(name).c_str());
      refuse(c, kR2_Unauthorized);
      return false;
    }
  }
  std::snprintf(watching, sizeof watching, "/%d.ch", n);
  set_field(s.watching, watching);
  return true;
}

void channel_request(Cmd& c) {
  PlayerSession& s = c.s;
  const std::string& name = c.pc.name;
  set_field(s.watching, name.c_str());
  s.output_type = kOutNone;
  ChannelTablePtr table = channel_table();
  const int count = table ? static_cast<int>(table->ch.size()) : 0;
  int requested = 0;
  if (is_playlist_name(name)) {
    if (!playlist_channel(c, table.get(), requested)) return;
    if (c.rate_playlist && requested > count) {
      log_sys("Session[%d]: [%s] File not available\n", c.no(), shown_request(name).c_str());
      refuse(c, kR4_Unavailable);
      return;
    }
  } else {
    requested = channel_number_from_name(name);
  }
  if (count == 0) {
    refuse(c, kR4_Unavailable);
    return;
  }
  const char* stage = nullptr;
  const int n = clamp_channel_number(requested, count, &stage);
  if (stage) s.stage.store(stage);
  s.channel_no.store(n);
  std::shared_ptr<Channel_Info> ch = table->ch[static_cast<std::size_t>(n - 1)];
  if (!ch) {
    refuse(c, kR4_Unavailable);
    return;
  }

  // A playlist channel has no input: its answer is its folder's listing.
  if (ch->rt.nInput_Format.load() == kInputPlaylistFolder) c.playlist = true;
  if (ch->rt.nChannel_Status.load() != kStatusOn && ch->rt.nInput_Format.load() != kInputPlaylistFolder) {
    const int type = ch->def.nChannel_Type;
    const bool parked = type == kTypePause || type == kTypeResume;
    // An on-demand channel that does not come up in time is answered as an off channel.
    if (!(ch->def.nCache_On_Demand == 1 && parked && wait_on_demand(*ch))) {
      const std::string& off = c.cfg->t(Key::channel_off_video_path);
      if (off.empty()) {
        refuse(c, kR4_Unavailable);
      } else {
        substitute_or_page(c, off, "OFF Channel");
      }
      return;
    }
  }
  if (ch->def.forward) {
    s.status_a.store("RUNNING");
    s.status_b.store("RUNNING");
    s.stage.store("Forward");
    refuse(c, http_answer_r7(ch->def.src[0]));
    return;
  }
  if (ch->rt.nSource_Valid.load() == 0) {
    refuse_page(c, "No program");
    return;
  }
  log_sys("Session[%d]: Username [%s] Request Channel [%d]\n", c.no(), s.user, n);

  if (c.auth != 0) {
    s.user_check = check_user_for_request(s);
    if (s.user_check == 1) {
      // ".c4" streams the same channel as ".ch", so the rights hold for it too.
      if ((s.kind == kKindChannel || s.kind == kKindC4) && !check_channel_right(s, n)) {
        log_sys("Session[%d]: User [%s] does not has right to watch CH[%d]\n", c.no(), s.user, n);
        const bool configured = !c.cfg->t(Key::authorized_channel_video_path).empty();
        substitute_or_page(c, configured ? "admin/authorized_channel.PNG" : "", "Authorized Channel");
        return;
      }
      log_sys("Session[%d]: Username [%s] login successfully\n", c.no(), s.user);
      // A playlist is one short answer: it takes no place on the user's list.
      c.count_user = !c.playlist;
    } else if (s.user_check == 2) {
      log_sys("Session[%d]: User [%s], Password[%s] Time Expired\n", c.no(), s.user, kMaskedPassword);
      substitute_or_page(c, c.cfg->t(Key::time_expired_video_path), "Time Expired");
      return;
    } else {
      log_sys("Session[%d]: User [%s], Password[%s] not Registered User\n", c.no(), s.user, kMaskedPassword);
      log_sys("Session[%d]: UserName [%s] HTTP Data =[%s]\n", c.no(), s.user, shown_request(c.head).c_str());
      if (s.user[0] || s.password[0]) {
        substitute_or_page(c, c.cfg->t(Key::unregistered_user_video_path), "UnRegistered User");
      } else {
        refuse(c, kR2_Unauthorized);
      }
      return;
    }
  } else {
    s.user_check = 1;
  }

  if (!c.playlist && !time_shift_form(c, *ch)) {
    log_sys("Session[%d]: CH[%d] time-shift value is not a number\n", c.no(), n);
    refuse(c, kR4_Unavailable);
    return;
  }
  // The metadata answer of ".c4" belongs to an open server; with user authorisation the
  // granted answer is the plain channel header.
  if (s.kind == kKindC4 && c.line.http11 && c.auth == 0) {
    c.answer = http_answer_r14(static_cast<int64_t>(std::strlen(kC4Metadata)), "Keep-Alive") +
               content_type_line(ctype::kWmv) + kC4Metadata;
  } else {
    c.answer = http_answer_r8("Keep-Alive");
  }
  s.granted = true;
  c.ch = std::move(ch);
}

// A remote file channel is relayed from the player's start byte to its end byte, and
// answered as a file is: 206 with the range against the source's length as the input
// last saw it. Without that length a suffix cannot be resolved (416), and any other range
// is answered from the first byte with the plain channel header. false when refused.
bool remote_file_header(Cmd& c) {
  PlayerSession& s = c.s;
  const int64_t size = c.ch->rt.content_length.load();
  if (size < 0) {
    const ByteRange r = parse_range(c.head, INT64_MAX / 2);
    if (r.status == kRangePartial && r.suffix > 0) {
      log_sys("Session[%d]: CH[%d] Range not satisfiable, size unknown\n", c.no(), s.channel_no.load());
      refuse(c, http_answer_416(-1, c.line.http11));
      return false;
    }
    s.range_start = 0;
    s.range_end = INT64_MAX;
    return true;
  }
  const ByteRange r = parse_range(c.head, size);
  if (r.status == kRangeUnsatisfiable) {
    log_sys("Session[%d]: CH[%d] Range not satisfiable, size [%lld]\n", c.no(), s.channel_no.load(),
            static_cast<long long>(size));
    refuse(c, http_answer_416(size, c.line.http11));
    return false;
  }
  if (r.status == kRangePartial) {
    log_sys("Session[%d]: Range1=[%" PRId64 "]\n", c.no(), r.start);
    log_sys(r.open_end ? "Session[%d]: Only Range1, so Range2=[%" PRId64 "]\n" : "Session[%d]: Range2=[%" PRId64 "]\n",
            c.no(), r.end - 1);
  }
  c.answer = http_answer_range(11, r.start, r.end, size, "close");
  s.range_start = r.start;
  s.range_end = r.end;
  s.file_size = size;
  return true;
}

// Completes a granted channel header with the stream's content type.
void complete_channel_header(Cmd& c) {
  PlayerSession& s = c.s;
  const int format = c.ch->rt.nInput_Format.load();
  const char* type = ctype::kMp2t;
  switch (format) {
    case kInputMp4File: type = ctype::kMp4; break;
    case kInputFlvFile: type = ctype::kFlv; break;
    case 10: type = ctype::kAvi; break;
    default: break;
  }
  s.output_type = kOutTs;
  if (format >= kInputMp4File && format <= 10) {
    if (!remote_file_header(c)) return;
  } else if (c.dvr != kDvrNone ? time_shift_output_type(c, *c.ch) == kOutFlv
                                : c.ch->def.folder.empty() && live_output_type(c, format) == kOutFlv) {  // folders: TS only
    log_sys("HTTP Output Streaming Type: FLV Stream\n");
    s.output_type = kOutFlv;
    type = ctype::kFlv;
  } else {
    log_sys("HTTP Output Streaming Type: M2TS Stream\n");
  }
  s.input_kind = format;
  c.answer += content_type_line(type);
}

// ---- file requests ----

void file_request(Cmd& c) {
  PlayerSession& s = c.s;
  const int kind = s.kind;
  if (c.auth != 0 && kind != kKindFile) {
    s.user_check = check_user_for_request(s);
    if (s.user_check == 1) {
      log_sys("Session[%d]: User [%s] login successfully\n", c.no(), s.user);
      c.count_user = true;
    } else {
      if (s.user_check == 2)
        log_sys("Session[%d]: User [%s], Password[%s] Time Expired\n", c.no(), s.user, kMaskedPassword);
      refuse(c, kR2_Unauthorized);
      return;
    }
  } else {
    s.user_check = 1;
  }
  const std::string& name = c.pc.name;
  std::string real;
  File f;
  if (!open_served(name, real, f)) {
    log_sys("Session[%d]: [%s] File not Found\n", c.no(), shown_request(name).c_str());
    refuse(c, kR1_NotFound);
    return;
  }
  const int64_t size = f.size();
  if (size < 0) {
    refuse(c, kR1_NotFound);
    return;
  }
  const ByteRange r = parse_range(c.head, size);
  if (r.status == kRangeUnsatisfiable) {
    log_sys("Session[%d]: [%s] Range not satisfiable, size [%lld]\n", c.no(), shown_request(name).c_str(),
            static_cast<long long>(size));
    refuse(c, http_answer_416(size, c.line.http11));
    return;
  }
  std::string header;
  if (r.status == kRangePartial) {
    log_sys("Session[%d]: Range1=[%" PRId64 "]\n", c.no(), r.start);
    if (r.open_end) {
      log_sys("Session[%d]: Only Range1, so Range2=[%" PRId64 "]\n", c.no(), r.end - 1);
    } else {
      log_sys("Session[%d]: Range2=[%" PRId64 "]\n", c.no(), r.end - 1);
    }
    header = c.line.http11 ? http_answer_range(12, r.start, r.end, size, "Keep-Alive")
                           : http_answer_range(11, r.start, r.end, size, "close");
  } else {
    header = c.line.http11 ? http_answer_range(10, 0, size, size, "Keep-Alive")
                           : http_answer_range(9, 0, size, size, "close");
  }
  if (kind == kKindPs || kind == kKindFlv) header += duration_line(play_length(kind, real));
  if (is_hls_archive_path(name)) header += kCorsLine;  // a web player on another port reads it
  header += content_type_line(c.pc.content_type);
  s.open_file = std::move(f);
  s.range_start = r.start;
  s.range_end = r.end;
  s.file_size = size;
  set_field(s.watching, name.c_str());
  s.granted = true;
  c.answer = std::move(header);
}

// ---- names without an extension ----

// Kind 6. False when the session ends without an answer.
bool resolve_by_name(Cmd& c) {
  PlayerSession& s = c.s;
  if (c.auth == 0) return false;
  std::string name = c.pc.name;
  const std::size_t q = name.find('?');
  if (q == std::string::npos) {
    if (c.cred_source == kCredFromQuery) {
      refuse(c, kR1_NotFound);
      return true;
    }
  } else {
    name.resize(q);
  }
  ChannelTablePtr table = channel_table();
  const std::string_view bare = name.size() > 1 ? std::string_view(name).substr(1) : std::string_view();
  const int n = table && !bare.empty() ? channel_by_name(*table, bare) : 0;
  if (n > 0) {
    const auto& ch = table->ch[static_cast<std::size_t>(n - 1)];
    char buf[32];
    std::snprintf(buf, sizeof buf, ch && ch->def.nHLS_Mode != 0 ? "/ch%d.m3u8" : "/%d.ch", n);
    c.pc.name = buf;
    c.pc.content_type = ctype::kMp2t;
    s.kind = kKindChannel;
    return true;
  }
  // Movies by name come with the movie catalogue.
  log_sys("Session[%d]: [%s] File not Found\n", c.no(), escape_controls(name).c_str());
  refuse(c, kR1_NotFound);
  return true;
}

// ---- dispatch ----

ThreadRoutine data_routine(int kind, const char** name) {
  switch (kind) {
    case kKindFile: *name = "HTTPDataThread"; return HTTPDataThread;
    case kKindMedia: *name = "HTTPMediaDataThread"; return HTTPMediaDataThread;
    case kKindPs: *name = "IPTV_PS_HTTP_DataThread"; return IPTV_PS_HTTP_DataThread;
    case kKindFlv: *name = "IPTV_FLV_HTTP_DataThread"; return IPTV_FLV_HTTP_DataThread;
    case kKindAvi: *name = "VOD_AVI_HTTP_DataThread"; return VOD_AVI_HTTP_DataThread;
    case kKindMkv: *name = "VOD_MKV_HTTP_DataThread"; return VOD_MKV_HTTP_DataThread;
    case kKindChannel:
    case kKindC4: *name = "Channel_HTTP_DataThread"; return Channel_HTTP_DataThread;
    default: return nullptr;
  }
}

bool start_data_thread(Cmd& c) {
  PlayerSession& s = c.s;
  const char* name = "";
  ThreadRoutine routine = data_routine(s.kind, &name);
  if (c.dvr != kDvrNone && (s.kind == kKindChannel || s.kind == kKindC4)) {
    name = "Channel_DVR_HTP_DataThread";
    routine = Channel_DVR_HTP_DataThread;
  }
  if (!routine || !http_server_running()) return false;
  write_player_time(s);
  // The release pass joins a finished thread only once this record is stored.
  ThreadRecord* t = create_thread(routine, &s, name);
  const bool created = t != nullptr;
  s.data_thread.store(t);
  if (!created) log_sys("Session[%d]: IP [%s] %s could not be created\n", c.no(), s.ip, name);
  return created;
}

// The playlist a granted playlist request gets, by the channel's HLS mode (or its folder
// for a playlist channel). False when refused instead.
bool playlist_body(Cmd& c, std::string& body) {
  PlayerSession& s = c.s;
  const Channel_Info& ch = *c.ch;
  const int n = s.channel_no.load();
  if (s.output_type != kOutHls) set_field(s.server_addr, own_server_address(c).c_str());
  const PlaylistCaller who{s.server_addr, s.user, s.password, s.token};
  if (s.output_type != kOutHls) {
    std::string folder;
    {
      std::lock_guard<std::mutex> l(ch.rt.src_lock);
      folder = ch.rt.src[0].path;
    }
    std::vector<std::string> names;
    if (!list_playlist_folder(g_work_dir, folder, names)) {
      log_sys("Session[%d]: 4. CH[%d] Failed\n", c.no(), n);
      refuse(c, kR1_NotFound);
      return false;
    }
    body = playlist_channel_text(n, folder, names, who);
    return true;
  }
  log_sys("HTTP Output Streaming Type: HLS Stream\n");
  if (ch.def.nHLS_Mode == 2) {
    if (!c.rate_playlist) {
      const int rates[3] = {ch.def.mobile_kbitrate, ch.def.sd_kbitrate, ch.def.hd_kbitrate};
      body = hls_master_playlist(n, rates, who);
      return true;
    }
    body = hls_rate_playlist(c.rate_text, who);
    if (body.empty()) {
      log_sys("Session[%d]: CH[%d] HLS Data is empty\n", c.no(), n);
      refuse(c, kR4_Unavailable);  // the transcoder has no segment yet: asked again later
      return false;
    }
    return true;
  }
  if (ch.def.nHLS_Mode == 1) {
    // Before the first finished segment the playlist is live and empty: players ask again.
    HlsSegmentListPtr list = ch.rt.hls_segments();
    if (!list || list->segments.empty())
      log_sys("Session[%d]: CH[%d] HLS has no finished segment yet\n", c.no(), n);
    body = hls_live_playlist(n, list ? *list : HlsSegmentList{}, c.cfg->i(Key::hls_target_duration), who);
    return true;
  }
  body = hls_one_entry_playlist(n, who);
  return true;
}

// A granted playlist request: the whole answer goes out here, and the session ends with it.
void answer_playlist(Cmd& c) {
  PlayerSession& s = c.s;
  std::string body;
  if (!playlist_body(c, body)) {
    send_text(c, c.answer);
    return;
  }
  int server = -1;
  const int admitted = admit_stream("HTTP", server);
  if (admitted != kAdmitGranted) {
    log_sys("Session[%d]: IP [%s] not admitted [%d]\n", c.no(), s.ip, admitted);
    return;
  }
  s.holds_slot = true;  // given back as the command thread ends
  std::string answer = hls_answer_header(static_cast<int64_t>(body.size()));
  if (!c.line.head) answer += body;
  if (send_text(c, answer))
    log_sys("Session[%d]: Username [%s] got the playlist of CH[%d]\n", c.no(), s.user, s.channel_no.load());
}

// The seek position of a time-shift player, logged as it is taken.
void time_shift_start(Cmd& c) {
  PlayerSession& s = c.s;
  const int n = s.channel_no.load();
  if (c.dvr == kDvrDelay) {
    log_sys("Session[%d]: User [%s] watches Delay Channel [%d]\n", c.no(), s.user, n);
    return;
  }
  if (c.dvr == kDvrUtc) {
    const DvrTablePtr t = c.ch->rt.dvr();
    const int64_t start = t ? t->start_time.load() : 0;
    log_sys("Session[%d]: User [%s] CH[%d] Starting time=[%ld] utc=[%s] lutc=[%s] seconds\n", c.no(), s.user, n,
            static_cast<long>(start), escape_controls(c.utc_text).c_str(), escape_controls(c.lutc_text).c_str());
    // A second before the recording began asks for its start.
    s.seek_ms = c.dvr_value > start ? std::min<int64_t>(c.dvr_value - start, INT64_MAX / 1000) * 1000 : 0;
  } else if (c.dvr == kDvrTimestamp) {
    s.seek_ms = c.dvr_value;
  } else {
    return;
  }
  log_sys("Session[%d]: User [%s] lets CH[%d] skip to [%d] sec.\n", c.no(), s.user, n,
          static_cast<int>(s.seek_ms / 1000));
}

// Steps after the checks: the answer, the connection slot, the data thread. True when a
// data thread took the session over.
bool answer_and_dispatch(Cmd& c) {
  PlayerSession& s = c.s;
  if (s.stop.load() || !s.granted) {
    if (!c.answer.empty()) send_text(c, c.answer);
    return false;
  }
  const bool channel = s.kind == kKindChannel || s.kind == kKindC4;
  if (channel && c.playlist) {
    answer_playlist(c);
    return false;
  }
  if (channel) complete_channel_header(c);
  if (s.stop.load()) {  // a range the channel cannot give
    send_text(c, c.answer);
    return false;
  }
  if (c.line.head) {
    // HEAD: the header alone; no slot, no data thread, and the user is not counted.
    send_text(c, c.answer);
    return false;
  }
  if (c.count_user && count_user_for_request(s) != 1) {
    log_sys("Session[%d]: IP [%s] not counted for its user\n", c.no(), s.ip);
    return false;
  }
  if (s.kind != kKindFile) {
    int server = -1;
    const int admitted = admit_stream("HTTP", server);
    if (admitted != kAdmitGranted) {
      log_sys("Session[%d]: IP [%s] not admitted [%d]\n", c.no(), s.ip, admitted);
      return false;
    }
    s.holds_slot = true;
  }
  if (channel) {
    log_sys("Session[%d]: Username [%s] HTTPCmdThread [0x%x] is for HTTP IPTV Streaming.\n", c.no(), s.user,
            current_thread_id());
  }
  if (!send_text(c, c.answer) || s.stop.load()) return false;
  if (channel) {
    log_sys("Session[%d]: Username [%s] Start to watch CH[%d]\n", c.no(), s.user, s.channel_no.load());
    s.seek_ms = 0;
    s.channel = c.ch;
    time_shift_start(c);
  }
  return start_data_thread(c);
}

// The request from its head to the dispatch. True when a data thread took over.
bool handle_request(Cmd& c) {
  PlayerSession& s = c.s;
  if (!read_head(c)) return false;
  switch (parse_request_line(c.head, c.line)) {
    case kLineOk:
      break;
    case kLineNotHttp:
      log_sys("Session[%d]: System Warning: Get Non-HTTP Command\n", c.no());
      record_failed_attempt(s.ip, "");
      return false;
    case kLineNotGet:
      log_sys("Session[%d]: Warning: IP [%s] Thread [0x%x] Send Non GET or POST\n", c.no(), s.ip,
              current_thread_id());
      return false;
    default:
      return false;  // too short, another version, a malformed line or "/" alone
  }
  set_field(s.player_name, c.line.player_name.c_str());
  s.http11 = c.line.http11;
  c.auth = c.cfg->auth_mode();
  c.pc = classify_path(c.line.path);
  s.kind = c.pc.kind;
  set_field(s.watching, c.pc.name.c_str());
  if ((c.pc.checked || s.kind == kKindByName) && !take_credentials(c)) {
    s.kind = kKindRefused;
    return answer_and_dispatch(c);
  }
  if (s.kind == kKindByName && !resolve_by_name(c)) return false;
  if (!s.stop.load()) {
    if (s.kind == kKindChannel || s.kind == kKindC4) channel_request(c);
    else if (s.kind != kKindByName && s.kind != kKindMovie) file_request(c);
    else refuse(c, kR1_NotFound);
  }
  return answer_and_dispatch(c);
}

}  // namespace

int HTTPCmdThread(void* arg) {
  PlayerSession& s = *static_cast<PlayerSession*>(arg);
  bool started = false;
  {
    Cmd c(s);
    started = handle_request(c);
  }
  const int fd = s.sock.load();
  if (!started) {
    close_socket(s.sock.exchange(-1));
    user_left(s);
    if (s.holds_slot) {  // a playlist answered here, or a stream that never started
      release_stream("HTTP");
      s.holds_slot = false;
      log_sys("The Total Connection is [%d]\n", active_streams());
    }
    s.open_file.close();
    s.channel.reset();
    s.data_state.store(kSlotJoined);
    http_players().release(s);
  }
  log_sys("Session[%d]: IP [%s]  Finished HTTP Streaming Socket [%d] Data\n", static_cast<int>(s.session_no), s.ip,
          fd);
  s.cmd_state.store(kSlotFinished);
  return 0;
}

}  // namespace kx
