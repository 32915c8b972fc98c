// HLS playlists as an HLS source reads them: the text of a master or a media playlist
// and the resolution of the URIs it lists against the playlist's own location.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace kx {

// A playlist body is read up to this size; a longer one is refused.
inline constexpr std::size_t kM3uMaxBytes = 1 << 20;

struct M3uSegment {
  uint64_t sequence = 0;  // media sequence number
  int duration_ms = 0;    // from #EXTINF, 0 when unreadable
  std::string uri;        // as written
};

struct M3uPlaylist {
  bool master = false;                // lists variants (#EXT-X-STREAM-INF)
  std::vector<std::string> variants;  // the URI line after each #EXT-X-STREAM-INF
  bool has_sequence = false;          // #EXT-X-MEDIA-SEQUENCE was given
  uint64_t media_sequence = 0;        // of the first segment; 0 when absent
  bool vod = false;                   // #EXT-X-PLAYLIST-TYPE:VOD
  bool event = false;                 // #EXT-X-PLAYLIST-TYPE:EVENT
  bool endlist = false;               // #EXT-X-ENDLIST
  bool encrypted = false;             // an #EXT-X-KEY whose METHOD is not NONE
  int target_duration_s = 0;          // #EXT-X-TARGETDURATION, 0 when absent
  std::vector<M3uSegment> segments;   // in playing order
};

// Why a text is not a playlist this source can play.
enum class M3uError { kNone, kNotPlaylist, kTooLarge, kEncrypted };

// Parses text (lines ended by LF or CRLF; a UTF-8 byte order mark is allowed). The first
// line must be #EXTM3U. A segment's URI is the first line after its #EXTINF that is
// neither blank nor a tag; a variant's URI is the line after #EXT-X-STREAM-INF in the
// same way. URI lines elsewhere are ignored, and so is a media sequence tag after the
// first segment. A sequence number that would pass 2^64 ends
// the list there.
M3uError parse_m3u(std::string_view text, M3uPlaylist& out);

// Where a URI of the playlist at `at` points: absolute "http://" URIs name their own
// host, port and path (credentials only when they bring their own or stay on the same
// host and port); "/path" keeps the host; anything else is relative to the playlist's
// folder. false when the URI cannot be followed (another scheme, too long, ...).
bool m3u_resolve(const HttpEndpoint& at, std::string_view uri, HttpEndpoint& out);

// The name a segment is known by across refreshes: its path without the query, unless
// the query holds more than one parameter ("&"), when the whole path is kept. A token
// that changes at every refresh thus names the same segment.
std::string m3u_segment_key(std::string_view path);

}  // namespace kx
