// Reading HLS playlists: a line scan that keeps only what an HLS source needs.
#include "ingest/m3u_playlist.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace kx {

namespace {

// The next line of text from at (its end, LF or CRLF, left out); at moves past it.
std::string_view next_line(std::string_view text, std::size_t& at) {
  // at must not exceed text.size(). For "a\r\nb" the first call returns "a" and sets at to 3; the
  // second returns "b" and sets at to the size, which ends the caller's loop.
  const std::size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Plain prefix match; value is written only on success, trimmed of blanks.
bool tag_value(std::string_view line, std::string_view tag, std::string_view& value) {
  if (line.size() < tag.size() || line.compare(0, tag.size(), tag) != 0) return false;
  value = trim_blanks(line.substr(tag.size()));
  return true;
}

// True only when all of v is a decimal that fits in 64 bits; "", "12abc" and overflow give false.
bool read_u64(std::string_view v, uint64_t& out) {
  const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// "#EXTINF:<seconds>[,title]" in milliseconds; 0 when unreadable.
int extinf_ms(std::string_view v) {
  // The title after the first comma is cut off, and text after the number is not checked:
  // "9.009,Intro" gives 9009 and "10s" gives 10000. The 86400 s ceiling keeps the result within
  // int.
  v = v.substr(0, v.find(','));
  double s = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), s);
  if (r.ec != std::errc() || !std::isfinite(s) || s < 0 || s > 86400) return 0;
  return static_cast<int>(std::lround(s * 1000));
}

// The METHOD attribute of an #EXT-X-KEY attribute list ("" when absent).
std::string_view key_method(std::string_view attrs) {
  // A quoted value is skipped to its closing quote, so its commas do not split pairs: for
  // URI="a,b",METHOD=AES-128 this returns AES-128.
  for (std::size_t at = 0; at < attrs.size();) {
    const std::size_t eq = attrs.find('=', at);
    if (eq == std::string_view::npos) break;
    const std::string_view name = trim_blanks(attrs.substr(at, eq - at));
    std::size_t end = eq + 1;
    if (end < attrs.size() && attrs[end] == '"') {
      end = attrs.find('"', end + 1);
      end = end == std::string_view::npos ? attrs.size() : end + 1;
    } else {
      end = attrs.find(',', end);
      if (end == std::string_view::npos) end = attrs.size();
    }
    if (name == "METHOD") return trim_blanks(attrs.substr(eq + 1, end - eq - 1));
    at = attrs.find(',', end);
    if (at == std::string_view::npos) break;
    ++at;
  }
  return {};
}

enum class Expect { kNothing, kSegmentUri, kVariantUri };

// pending_ms holds the last #EXTINF duration until the URI line that expect is waiting for
// arrives.
struct Scan {
  M3uPlaylist& p;
  Expect expect = Expect::kNothing;
  int pending_ms = 0;
  bool overflow = false;
};

void take_tag(Scan& s, std::string_view line) {
  M3uPlaylist& p = s.p;
  std::string_view v;
  if (tag_value(line, "#EXTINF:", v)) {
    s.expect = Expect::kSegmentUri;
    s.pending_ms = extinf_ms(v);
  } else if (tag_value(line, "#EXT-X-STREAM-INF:", v)) {
    s.expect = Expect::kVariantUri;
  } else if (tag_value(line, "#EXT-X-MEDIA-SEQUENCE:", v)) {
    // It numbers the first segment: once one is listed it comes too late.
    if (!p.segments.empty()) return;
    // On "12abc", from_chars leaves 12 in media_sequence while read_u64 returns false, hence the
    // reset.
    p.has_sequence = read_u64(v, p.media_sequence);
    if (!p.has_sequence) p.media_sequence = 0;
  } else if (tag_value(line, "#EXT-X-TARGETDURATION:", v)) {
    uint64_t t = 0;
    if (read_u64(v, t) && t <= 86400) p.target_duration_s = static_cast<int>(t);
  } else if (tag_value(line, "#EXT-X-PLAYLIST-TYPE:", v)) {
    // A later type tag replaces an earlier one; any other value clears both flags.
    p.vod = v == "VOD";
    p.event = v == "EVENT";
  } else if (line == "#EXT-X-ENDLIST") {
    p.endlist = true;
  } else if (tag_value(line, "#EXT-X-KEY:", v)) {
    const std::string_view m = key_method(v);
    if (!m.empty() && m != "NONE") p.encrypted = true;
  }
}

void take_uri(Scan& s, std::string_view line) {
  M3uPlaylist& p = s.p;
  if (s.expect == Expect::kVariantUri) {
    p.variants.emplace_back(line);
  } else if (s.expect == Expect::kSegmentUri && !s.overflow) {
    // With media_sequence 2^64-1, the first segment gets 2^64-1 and the second wraps to 0. That is
    // below the start, so overflow is set and no more segments are added.
    const uint64_t seq = p.media_sequence + p.segments.size();
    if (seq < p.media_sequence) {
      s.overflow = true;  // a counter that cannot go on
    } else {
      p.segments.push_back(M3uSegment{seq, s.pending_ms, std::string(line)});
    }
  }
  // A URI line closes what the last tag opened, so a second URI line in a row is dropped.
  s.expect = Expect::kNothing;
}

}  // namespace

M3uError parse_m3u(std::string_view text, M3uPlaylist& out) {
  out = M3uPlaylist{};
  // out is cleared first, so the two early error returns leave an empty playlist. The size limit
  // applies before the byte order mark is removed.
  if (text.size() > kM3uMaxBytes) return M3uError::kTooLarge;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t at = 0;
  if (trim_blanks(next_line(text, at)) != "#EXTM3U") return M3uError::kNotPlaylist;
  Scan s{out};
  while (at < text.size()) {
    const std::string_view line = trim_blanks(next_line(text, at));
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Lines shorter than four characters fail this compare.
      if (line.compare(0, 4, "#EXT") == 0) take_tag(s, line);
      continue;  // other lines starting with "#" are comments
    }
    take_uri(s, line);
  }
  out.master = !out.variants.empty();
  if (out.master) out.segments.clear();
  // out is fully filled even when kEncrypted is returned.
  return out.encrypted ? M3uError::kEncrypted : M3uError::kNone;
}

bool m3u_resolve(const HttpEndpoint& at, std::string_view uri, HttpEndpoint& out) {
  // A copy is followed, so out keeps its old value on failure.
  HttpEndpoint e = at;
  if (!http_follow_location(uri, e)) return false;
  out = std::move(e);
  return true;
}

std::string m3u_segment_key(std::string_view path) {
  // "seg1.ts?token=abc" gives "seg1.ts", while "seg1.ts?a=1&b=2" stays whole.
  if (path.find('&') != std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, path.find('?')));
}

}  // namespace kx
