/*
 * Builds every playlist text this server returns for HLS players and playlist channels, plus the
 * header that precedes them. Each builder writes one URL per entry and appends the caller's
 * credentials as a query made by credential_query, with values escaped by append_url_safe. The
 * folder and file readers resolve real paths and accept only results whose real path starts with
 * the real path of the expected folder (root or the channel's HLS folder). read_rate_playlist
 * feeds hls_rate_playlist, and list_playlist_folder feeds playlist_channel_text; the caller then
 * prefixes the finished body with hls_answer_header.
 */
#include "http/hls_answers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/os/file.h"
#include "core/text.h"
#include "http/http_request.h"
#include "record/hls_names.h"

namespace kx {

namespace {

// The kept set leaves out '%', '&', '?', '#', blanks and every byte above 0x7F, so none of them
// can end or split the query.
bool url_keeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$'()*+,;=@:/").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_url_safe(std::string& out, std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_keeps(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble and then the low nibble become hex digits: a blank (0x20) becomes "%20",
      // and '&' (0x26) becomes "%26".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// "?u=%s:p=%s" or "?token=%s", values URL-safe.
std::string credential_query(const PlaylistCaller& who, bool token_form) {
  std::string q;
  if (token_form) {
    q = "?token=";
    append_url_safe(q, who.token);
    return q;
  }
  q = "?u=";
  append_url_safe(q, who.user);
  q += ":p=";
  append_url_safe(q, who.password);
  return q;
}

// A segment's duration in whole seconds as its #EXTINF line gives it: nearest, at least 1.
long long extinf_seconds(int64_t ms) { return std::max<long long>(1, (std::max<int64_t>(ms, 0) + 500) / 1000); }

// Whether a listed file can be asked for again by the URL the playlist gives it.
bool listable_name(std::string_view name) {
  if (name.empty() || has_controls(name)) return false;
  // '?' would start a query, '#' a fragment and '%' an escape inside the URL, so such a name would
  // not come back as itself.
  return name.find_first_of("?#%\"\\") == std::string_view::npos;
}

// A file name in a URL path: blanks as "%20", which the request path turns back.
std::string url_path_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Only blanks are encoded here; every other byte, including the folder's '/', goes out as it
    // is.
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

// A folder's real path, ending in '/', so that a prefix test cannot match a sibling.
bool real_folder(const std::string& path, std::string& out) {
  if (!real_path(path, out)) return false;
  // "/srv/a" is a string prefix of "/srv/ab", but "/srv/a/" is not a prefix of "/srv/ab/".
  if (out.empty() || out.back() != '/') out += '/';
  return true;
}

}  // namespace

std::string url_safe(std::string_view value) {
  std::string out;
  append_url_safe(out, value);
  return out;
}

std::string hls_master_playlist(int channel, const int rates[3], const PlaylistCaller& who) {
  std::string out = "#EXTM3U\n";
  const std::string query = credential_query(who, false);
  for (int i = 0; i < 3; ++i) {
    // A slot whose rate is 0 or negative is skipped, so with no positive rate the master holds
    // only "#EXTM3U".
    if (rates[i] <= 0) continue;
    // "%d000" turns the kbit/s rate into bit/s: 800 becomes BANDWIDTH=800000.
    out += text_format("#EXT-X-STREAM-INF:PROGRAM-ID=%d,BANDWIDTH=%d000\nhttp://%s/%s/", channel, rates[i],
                  who.server.c_str(), kHlsArchive);
    out += text_format("CH%d/hls_ch_%d_%d.m3u8", channel, channel, rates[i]) + query + "\n";
  }
  return out;
}

std::string hls_rate_playlist(std::string_view file_text, const PlaylistCaller& who) {
  const std::string query = credential_query(who, false);
  std::string out;
  // The reservation is a capacity guess for about sixteen segments; the result does not depend on
  // it.
  out.reserve(file_text.size() + 16 * query.size());
  std::size_t from = 0;
  for (;;) {
    // Each ".ts", even one inside a longer word, gets the query right after it: "a.ts\nb.ts\n"
    // becomes "a.ts?q\nb.ts?q" here, and the newline added below ends it.
    const std::size_t ts = file_text.find(".ts", from);
    if (ts == std::string_view::npos) break;
    out.append(file_text.substr(from, ts + 3 - from));
    out += query;
    from = ts + 3;
  }
  // Empty means the file held no ".ts" at all; the caller answers that case as unavailable.
  if (out.empty()) return out;
  out += "\n";
  return out;
}

std::string hls_live_playlist(int channel, const HlsSegmentList& list, int target_duration,
                              const PlaylistCaller& who) {
  int64_t longest = 0;
  for (const HlsSegment& seg : list.segments) longest = std::max(longest, seg.duration_ms);
  // With a configured 10 and a longest segment of 10400 ms, the target is max(10, 11) = 11, so no
  // rounded EXTINF below exceeds it.
  const long long target = std::max<long long>(target_duration, (longest + 999) / 1000);
  std::string out = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n";
  out += text_format("#EXT-X-TARGETDURATION:%lld\r\n#EXT-X-MEDIA-SEQUENCE:%06llu\r\n", target,
                static_cast<unsigned long long>(list.first_sequence));
  // Only once a break has left the list: before that every segment counts from 0.
  if (list.discontinuity_sequence > 0)
    out += text_format("#EXT-X-DISCONTINUITY-SEQUENCE:%llu\r\n",
                       static_cast<unsigned long long>(list.discontinuity_sequence));
  const std::string folder = hls_channel_folder(channel);
  // The token form is chosen whenever the caller has a token; otherwise the user and password are
  // written.
  const std::string query = credential_query(who, !who.token.empty());
  bool breaks = false;  // a break before a segment left out still breaks before the next
  for (const HlsSegment& seg : list.segments) {
    breaks = breaks || seg.discontinuity;
    if (!listable_name(seg.name)) continue;
    // The flag is cleared only after a listed segment, so one marker stands for all breaks since
    // the last entry that was written.
    if (breaks) out += "#EXT-X-DISCONTINUITY\r\n";
    breaks = false;
    out += text_format("#EXTINF:%lld.0, Channel[%d] %s\r\n", extinf_seconds(seg.duration_ms), channel, seg.name.c_str());
    out += "http://" + who.server + "/" + folder + "/" + seg.name + query + "\r\n";
  }
  return out;
}

std::string hls_one_entry_playlist(int channel, const PlaylistCaller& who) {
  // The single entry always claims 10 seconds and points at "/<n>.ch", and ":muxer=ts" is placed
  // after the credential query.
  std::string out = text_format("#EXTM3U\r\n#EXTINF:10, Channel[%d]\r\nhttp://%s/%d.ch", channel, who.server.c_str(),
                           channel);
  out += credential_query(who, !who.token.empty());
  out += ":muxer=ts\r\n#EXT-X-ENDLIST\r\n\r\n";
  return out;
}

std::string playlist_channel_text(int channel, std::string_view folder, const std::vector<std::string>& names,
                                  const PlaylistCaller& who) {
  std::string out = "#EXTM3U\r\n";
  const std::string query = credential_query(who, !who.token.empty());
  const std::string base = "http://" + who.server + "/" + url_path_name(folder) + "/";
  for (const std::string& name : names) {
    if (!listable_name(name)) continue;
    out += text_format("#EXTINF:10, Channel[%d] %s\r\n", channel, name.c_str());
    out += base + url_path_name(name) + query + "\r\n";
  }
  out += "#EXT-X-ENDLIST\r\n\r\n";
  return out;
}

bool list_playlist_folder(const std::string& root, std::string_view folder, std::vector<std::string>& names) {
  names.clear();
  std::string real_root, real;
  // Empty names and names with control characters are refused before any path is resolved.
  if (folder.empty() || has_controls(folder) || !real_folder(root, real_root)) return false;
  const std::string path = root + "/" + std::string(folder);
  // The folder's real path must begin with the real root plus '/', so a ".." or a link that leads
  // outside root fails here.
  if (!real_folder(path, real) || real.compare(0, real_root.size(), real_root) != 0) return false;
  std::vector<std::string> all;
  if (!list_dir(real, all)) return false;
  for (std::string& name : all) {
    int64_t size = 0;
    // Only regular files are kept; the size that regular_file reports is not used.
    if (regular_file(real + name, size)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return true;
}

int rate_playlist_channel(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.substr(0, 7) != "hls_ch_") return -1;
  std::string_view rest = last.substr(7);
  int n = 0;
  std::size_t i = 0;
  // Digits stop once n reaches 1000000, which keeps n from overflowing: "hls_ch_12_800.m3u8" gives
  // 12 with '_' at rest[2], while seven or more digits leave a digit at rest[i] and give 0.
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && n < 1000000; ++i) n = n * 10 + (rest[i] - '0');
  if (i == 0 || i >= rest.size() || rest[i] != '_') return 0;
  return n;
}

int read_rate_playlist(const std::string& root, std::string_view path, int& channel, std::string& text) {
  text.clear();
  channel = rate_playlist_channel(path);
  // Both -1 (no "hls_ch_" prefix) and 0 (malformed name) are reported as -1.
  if (channel <= 0) return -1;
  std::string folder, real;
  if (!real_folder(root + "/" + hls_channel_folder(channel), folder)) return 0;
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  // The requested file must resolve inside this channel's own folder, not merely inside root.
  if (!resolve_request_file(root, path, real) || real.compare(0, folder.size(), folder) != 0) return 0;
  File f;
  if (!f.open(real, File::kRead)) return 0;
  const int64_t size = f.size();
  // The size is checked before reading: a file above kRatePlaylistMax is refused whole.
  if (size < 0 || static_cast<uint64_t>(size) > kRatePlaylistMax) return 0;
  text.resize(static_cast<std::size_t>(size));
  std::size_t held = 0;
  // Reads repeat until the text is full, because one read may return fewer bytes; 0 or an error
  // stops the loop.
  while (held < text.size()) {
    const int64_t n = f.read(text.data() + held, text.size() - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
  }
  text.resize(held);  // a file that shrank meanwhile is what was read
  return 1;
}

std::string hls_answer_header(int64_t length) {
  std::string h = http_answer_r13(length);
  const std::size_t at = h.find("Content-Type: ");
  // The CORS line goes just before "Content-Type: ", and at the end of the text when that field is
  // absent.
  h.insert(at == std::string::npos ? h.size() : at, kCorsLine);
  return h;
}

bool is_hls_archive_path(std::string_view name) {
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  const std::string_view prefix = kHlsArchive;
  // "/hls_archive/CH1/a.ts" passes; "hls_archive" alone and "hls_archiveX/a.ts" fail, and the size
  // test keeps name[prefix.size()] in range.
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         (name[prefix.size()] == '/' || name[prefix.size()] == '\\');
}

}  // namespace kx
