// The playlist texts this server writes for HLS players and playlist channels, built whole
// before anything is sent, so a header's Content-Length is always the body that follows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/channel_runtime.h"

namespace kx {

// Who the playlist's URLs are for: a token when the request carried one, else the user
// and password. Values are written URL-safe (see url_safe).
struct PlaylistCaller {
  std::string server;  // "host:port" the URLs point at
  std::string user, password, token;
};

// A credential value as it may stand in a playlist URL: letters, digits and "-._~!$'()*+,;=@:/"
// stay, anything that would end the line, the URL or the query ("%", "&", "?", "#", blanks,
// control and non-ASCII bytes...) becomes %XX. Plain names are written as they are.
std::string url_safe(std::string_view value);

// Multi-rate master playlist: "#EXTM3U\n" and one stream entry per rate above 0, in slot order.
std::string hls_master_playlist(int channel, const int rates[3], const PlaylistCaller& who);

// A transcoder's per-rate playlist with "?u=%s:p=%s" after every ".ts"; what follows the last
// ".ts" is dropped and one "\n" ends the text. Empty when the text holds no ".ts".
std::string hls_rate_playlist(std::string_view file_text, const PlaylistCaller& who);

// The live playlist of a single-rate channel from its published segments. target_duration is
// hls_target_duration; the announced target is never below the longest listed segment.
std::string hls_live_playlist(int channel, const HlsSegmentList& list, int target_duration,
                              const PlaylistCaller& who);

// The one-entry playlist of a channel without HLS mode: the channel itself as TS.
std::string hls_one_entry_playlist(int channel, const PlaylistCaller& who);

// A playlist channel: every file of its folder (names sorted), then the end marker.
// folder is the URL path of the folder (no leading or trailing '/').
std::string playlist_channel_text(int channel, std::string_view folder, const std::vector<std::string>& names,
                                  const PlaylistCaller& who);

// The regular files of folder (relative to root, which it must stay inside), names sorted
// by byte value; false when the folder is outside root or cannot be listed.
bool list_playlist_folder(const std::string& root, std::string_view folder, std::vector<std::string>& names);

// The largest per-rate playlist file read; a larger one is refused, never cut.
inline constexpr std::size_t kRatePlaylistMax = 1 << 20;

// A per-rate playlist request path ("/hls_archive/CH<n>/hls_ch_<n>_<rate>.m3u8"): reads the
// file whole when its real path lies inside the folder of channel n under root. 1 read,
// 0 not available (missing, outside the folder, too large), -1 malformed name (no '_'
// after the channel number). channel receives n.
int read_rate_playlist(const std::string& root, std::string_view path, int& channel, std::string& text);

// The channel number of a per-rate playlist name "hls_ch_<n>_...": -1 when the last path
// component does not start with "hls_ch_", 0 when no '_' follows the digits.
int rate_playlist_channel(std::string_view path);

// The playlist header (206, Content-Length, close, the playlist type) with the line that lets
// a web page of another origin read the answer.
std::string hls_answer_header(int64_t length);
inline constexpr const char* kCorsLine = "Access-Control-Allow-Origin: *\r\n";

// Whether a requested file is an HLS segment of the archive folder (answered for web pages too).
bool is_hls_archive_path(std::string_view name);

}  // namespace kx
