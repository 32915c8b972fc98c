// HLS playlists as the HLS source reads them, and the queue that decides which listed
// segments play: live edge, no segment twice, origin restarts, VOD loops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/hls_queue.h"
#include "ingest/m3u_playlist.h"

namespace {

using kx::HttpEndpoint;
using kx::M3uError;
using kx::M3uPlaylist;

struct ParseCase {
  const char* name;
  std::string text;
  M3uError error;
  bool master;
  std::vector<std::string> uris;  // variants of a master, segments of a media playlist
  uint64_t first_sequence;
  bool has_sequence, vod, event, endlist;
};

TEST(M3uPlaylist, ParsesTheCasesOfTheTable) {
  const std::vector<ParseCase> cases = {
      {"master: only the URI after each stream line",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=800000\n\nlow/index.m3u8\nstray.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2000000\n#comment\nhigh/index.m3u8\n",
       M3uError::kNone, true, {"low/index.m3u8", "high/index.m3u8"}, 0, false, false, false, false},
      {"live, CRLF, sequence, tags between EXTINF and its URI",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:41\r\n#EXTINF:2.000,\r\n"
       "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\r\na41.ts\r\n#EXTINF:1.5,\r\na42.ts\r\n",
       M3uError::kNone, false, {"a41.ts", "a42.ts"}, 41, true, false, false, false},
      {"sequence 0, byte order mark",
       "\xEF\xBB\xBF#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2,\nx0.ts\n",
       M3uError::kNone, false, {"x0.ts"}, 0, true, false, false, false},
      {"no sequence tag: 0",
       "#EXTM3U\n#EXTINF:2,\nx.ts\n#EXTINF:2,\ny.ts?token=1\n",
       M3uError::kNone, false, {"x.ts", "y.ts?token=1"}, 0, false, false, false, false},
      {"event", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:2,\ne.ts\n",
       M3uError::kNone, false, {"e.ts"}, 0, false, false, true, false},
      {"vod with its end", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\nv.ts\n#EXT-X-ENDLIST\n",
       M3uError::kNone, false, {"v.ts"}, 0, false, true, false, true},
      {"key method NONE plays", "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\nk.ts\n",
       M3uError::kNone, false, {"k.ts"}, 0, false, false, false, false},
      {"AES-128 is refused",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXTINF:2,\nk.ts\n",
       M3uError::kEncrypted, false, {"k.ts"}, 0, false, false, false, false},
      {"METHOD after another attribute is still read",
       "#EXTM3U\n#EXT-X-KEY:URI=\"a,METHOD=NONE\",METHOD=SAMPLE-AES\n#EXTINF:2,\nk.ts\n",
       M3uError::kEncrypted, false, {"k.ts"}, 0, false, false, false, false},
      {"a sequence tag after the first segment comes too late",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:2,\nm.ts\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:2,\nn.ts\n",
       M3uError::kNone, false, {"m.ts", "n.ts"}, 3, true, false, false, false},
      {"not a playlist", "<html>#EXTM3U</html>\n", M3uError::kNotPlaylist, false, {}, 0, false, false, false, false},
      {"numbers stop at the end of the counter",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n#EXTINF:2,\nlast.ts\n#EXTINF:2,\nnext.ts\n",
       M3uError::kNone, false, {"last.ts"}, UINT64_MAX, true, false, false, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    M3uPlaylist p;
    EXPECT_EQ(kx::parse_m3u(c.text, p), c.error);
    EXPECT_EQ(p.master, c.master);
    std::vector<std::string> uris;
    if (p.master) {
      uris = p.variants;
    } else {
      for (std::size_t i = 0; i < p.segments.size(); ++i) {
        uris.push_back(p.segments[i].uri);
        EXPECT_EQ(p.segments[i].sequence, c.first_sequence + i);
      }
    }
    EXPECT_EQ(uris, c.uris);
    EXPECT_EQ(p.has_sequence, c.has_sequence);
    EXPECT_EQ(p.vod, c.vod);
    EXPECT_EQ(p.event, c.event);
    EXPECT_EQ(p.endlist, c.endlist);
  }
}

TEST(M3uPlaylist, DurationsAndTheSizeBound) {
  M3uPlaylist p;
  ASSERT_EQ(kx::parse_m3u("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:5.005,x\na.ts\n#EXTINF:bad\nb.ts\n", p),
            M3uError::kNone);
  EXPECT_EQ(p.target_duration_s, 6);
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments[0].duration_ms, 5005);
  EXPECT_EQ(p.segments[1].duration_ms, 0);
  std::string big = "#EXTM3U\n";
  big.resize(kx::kM3uMaxBytes + 1, '#');
  EXPECT_EQ(kx::parse_m3u(big, p), M3uError::kTooLarge);
}

TEST(M3uPlaylist, ResolvesUrisAgainstThePlaylist) {
  struct Case {
    HttpEndpoint at;
    std::string uri;
    bool ok;
    HttpEndpoint want;
  };
  const HttpEndpoint origin{"origin.example", 8080, "live/master.m3u8", "u:p"};
  const std::vector<Case> cases = {
      {origin, "low/index.m3u8", true, {"origin.example", 8080, "live/low/index.m3u8", "u:p"}},
      {origin, "/other/x.ts", true, {"origin.example", 8080, "other/x.ts", "u:p"}},
      {origin, "http://cdn.example:81/a/b.ts?t=1", true, {"cdn.example", 81, "a/b.ts?t=1", ""}},
      {origin, "http://v:w@cdn.example/c.ts", true, {"cdn.example", 80, "c.ts", "v:w"}},
      {{"h", 80, "index.m3u8", ""}, "seg.ts", true, {"h", 80, "seg.ts", ""}},
      {origin, "https://secure.example/x.ts", false, {}},
      {origin, std::string(600, 'a'), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    HttpEndpoint out;
    ASSERT_EQ(kx::m3u_resolve(c.at, c.uri, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.host, c.want.host);
    EXPECT_EQ(out.port, c.want.port);
    EXPECT_EQ(out.path, c.want.path);
    EXPECT_EQ(out.credentials, c.want.credentials);
  }
}

TEST(M3uPlaylist, SegmentKeysIgnoreAOneParameterToken) {
  EXPECT_EQ(kx::m3u_segment_key("live/s1.ts?token=abc"), "live/s1.ts");
  EXPECT_EQ(kx::m3u_segment_key("live/s1.ts?token=xyz"), "live/s1.ts");
  EXPECT_EQ(kx::m3u_segment_key("live/s1.ts?a=1&b=2"), "live/s1.ts?a=1&b=2");
  EXPECT_EQ(kx::m3u_segment_key("live/s1.ts"), "live/s1.ts");
}

// ---- the queue ----

// A live playlist of segments first..last named s<n>.ts (with an optional query).
std::string live_list(uint64_t first, uint64_t last, const char* kind = "", bool sequence = true,
                      const std::string& query = "") {
  std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  if (*kind) t += std::string("#EXT-X-PLAYLIST-TYPE:") + kind + "\n";
  if (sequence) t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (uint64_t s = first; s <= last; ++s) t += "#EXTINF:2.0,\ns" + std::to_string(s) + ".ts" + query + "\n";
  return t;
}

const HttpEndpoint kAt{"origin.example", 80, "live/index.m3u8", ""};

// Takes a playlist text; returns the paths queued by it (and pops them: played).
std::vector<std::string> take(kx::HlsQueue& q, const std::string& text) {
  M3uPlaylist p;
  EXPECT_EQ(kx::parse_m3u(text, p), M3uError::kNone);
  const int added = q.take(p, kAt);
  EXPECT_GE(added, 0);
  std::vector<std::string> out;
  EXPECT_GE(q.size(), static_cast<std::size_t>(added));
  while (!q.empty()) {
    out.push_back(q.front().at.path);
    q.pop();
  }
  EXPECT_EQ(out.size(), static_cast<std::size_t>(added));
  return out;
}

using Paths = std::vector<std::string>;

TEST(HlsQueue, LiveStartsWithTheLastThreeAndNeverRepeats) {
  kx::HlsQueue q;
  EXPECT_EQ(take(q, live_list(10, 15)), (Paths{"live/s13.ts", "live/s14.ts", "live/s15.ts"}));
  EXPECT_EQ(take(q, live_list(10, 15)), Paths{});  // the same sequence: nothing
  EXPECT_EQ(take(q, live_list(11, 16)), Paths{"live/s16.ts"});
  EXPECT_EQ(take(q, live_list(13, 18)), (Paths{"live/s17.ts", "live/s18.ts"}));
  // Fallen behind: what is gone is skipped, what is listed plays.
  EXPECT_EQ(take(q, live_list(21, 22)), (Paths{"live/s21.ts", "live/s22.ts"}));
  EXPECT_EQ(q.skipped(), 2u);
}

TEST(HlsQueue, SequenceZeroEventAndShortListsStart) {
  kx::HlsQueue a;
  EXPECT_EQ(take(a, live_list(0, 0)), Paths{"live/s0.ts"});
  EXPECT_EQ(take(a, live_list(0, 1)), Paths{"live/s1.ts"});
  kx::HlsQueue b;  // an event list grows from its start
  EXPECT_EQ(take(b, live_list(0, 7, "EVENT")), (Paths{"live/s5.ts", "live/s6.ts", "live/s7.ts"}));
  EXPECT_EQ(take(b, live_list(0, 8, "EVENT")), Paths{"live/s8.ts"});
  kx::HlsQueue c;  // an empty list starts nothing, and the next one starts
  EXPECT_EQ(take(c, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n"), Paths{});
  EXPECT_FALSE(c.started());
  EXPECT_EQ(take(c, live_list(4, 5)), (Paths{"live/s4.ts", "live/s5.ts"}));
}

TEST(HlsQueue, ASequenceGoingBackStartsAgainNearTheEdge) {
  kx::HlsQueue q;
  take(q, live_list(100, 105));
  EXPECT_EQ(take(q, live_list(0, 4)), (Paths{"live/s2.ts", "live/s3.ts", "live/s4.ts"}));
  EXPECT_TRUE(q.restarted());
  EXPECT_EQ(take(q, live_list(1, 5)), Paths{"live/s5.ts"});
  // A copy older by a little (a cache) is passed over, until it persists.
  EXPECT_EQ(take(q, live_list(0, 4)), Paths{});
  EXPECT_FALSE(q.restarted());
  EXPECT_EQ(take(q, live_list(0, 4)), Paths{});
  EXPECT_EQ(take(q, live_list(0, 4)), (Paths{"live/s2.ts", "live/s3.ts", "live/s4.ts"}));
  EXPECT_TRUE(q.restarted());
}

TEST(HlsQueue, WithoutSequenceNumbersNamesTellNewSegments) {
  kx::HlsQueue q;
  // The token changes at every read; the segment stays the same.
  EXPECT_EQ(take(q, live_list(1, 6, "", false, "?token=a")).size(), 3u);
  EXPECT_EQ(take(q, live_list(2, 7, "", false, "?token=b")), Paths{"live/s7.ts?token=b"});
  EXPECT_EQ(take(q, live_list(2, 7, "", false, "?token=c")), Paths{});
  // Two parameters: the whole text is the name.
  EXPECT_EQ(take(q, live_list(3, 8, "", false, "?a=1&b=2")).size(), 3u);  // all new: from the edge
  EXPECT_TRUE(q.restarted());
  EXPECT_EQ(take(q, live_list(3, 8, "", false, "?a=1&b=2")), Paths{});
}

TEST(HlsQueue, VodPlaysThroughThenAgain) {
  kx::HlsQueue q;
  M3uPlaylist p;
  ASSERT_EQ(kx::parse_m3u(live_list(0, 5, "VOD"), p), M3uError::kNone);
  EXPECT_EQ(q.take(p, kAt), 6);  // the whole list, from its start
  q.pop();
  EXPECT_EQ(q.take(p, kAt), 0);  // still playing
  while (!q.empty()) q.pop();
  EXPECT_EQ(q.take(p, kAt), 6);  // played through: again
  EXPECT_EQ(q.front().at.path, "live/s0.ts");
}

TEST(HlsQueue, PendingIsBounded) {
  kx::HlsQueue q;
  M3uPlaylist p;
  ASSERT_EQ(kx::parse_m3u(live_list(0, 2), p), M3uError::kNone);
  q.take(p, kAt);
  ASSERT_EQ(kx::parse_m3u(live_list(3, 502), p), M3uError::kNone);
  EXPECT_EQ(q.take(p, kAt), 500);
  EXPECT_EQ(q.size(), kx::HlsQueue::kMaxPending);
  EXPECT_EQ(q.front().sequence, 503 - kx::HlsQueue::kMaxPending);
}

}  // namespace
