// The HLS playlist texts: each mode's body byte for byte, the announced target duration and
// media sequence from the published segment list, the per-rate rewrite, the folder listing
// of a playlist channel and the confinement of per-rate playlist files to their folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/process_state.h"
#include "http/hls_answers.h"
#include "support/harness.h"

namespace {

using kx::HlsSegment;
using kx::HlsSegmentList;
using kx::PlaylistCaller;

// Builds the caller every test uses: the fixed host and port that each absolute URL in the
// expected bodies begins with, plus user, password and a token that defaults to empty; with no
// token the expected URLs carry "u=user:p=password", and with one they carry "token=..." instead.
PlaylistCaller caller(const char* user, const char* password, const char* token = "") {
  return PlaylistCaller{"10.0.0.1:8000", user, password, token};
}

// Each case gives three rate slots in kilobits. The body has one STREAM-INF pair per slot above
// zero, in slot order, with BANDWIDTH as the rate times 1000 (800 becomes 800000) and PROGRAM-ID
// as the channel number; all zeros leave only the header line.
TEST(HlsAnswers, MasterPlaylistListsTheRatesAboveZeroInSlotOrder) {
  struct Case {
    int rates[3];
    const char* body;
  } cases[] = {
      {{800, 1500, 0},
       "#EXTM3U\n"
       "#EXT-X-STREAM-INF:PROGRAM-ID=5,BANDWIDTH=800000\nhttp://10.0.0.1:8000/hls_archive/CH5/hls_ch_5_800.m3u8?u=al:p=pw\n"
       "#EXT-X-STREAM-INF:PROGRAM-ID=5,BANDWIDTH=1500000\nhttp://10.0.0.1:8000/hls_archive/CH5/hls_ch_5_1500.m3u8?u=al:p=pw\n"},
      {{0, 0, 3000},
       "#EXTM3U\n"
       "#EXT-X-STREAM-INF:PROGRAM-ID=5,BANDWIDTH=3000000\nhttp://10.0.0.1:8000/hls_archive/CH5/hls_ch_5_3000.m3u8?u=al:p=pw\n"},
      {{0, 0, 0}, "#EXTM3U\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::hls_master_playlist(5, c.rates, caller("al", "pw")), c.body);
}

// The rewrite keeps the file's own LF line endings, puts the caller's query after each segment
// line and drops #EXT-X-ENDLIST; a file without any segment line, like an empty file, yields an
// empty body.
TEST(HlsAnswers, RatePlaylistGetsTheQueryAfterEverySegment) {
  struct Case {
    const char* file;
    const char* body;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg_001.ts\n#EXTINF:10,\nseg_002.ts\n#EXT-X-ENDLIST\n",
       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg_001.ts?u=al:p=pw\n#EXTINF:10,\nseg_002.ts?u=al:p=pw\n"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n", ""},  // no segment yet: nothing to offer
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::hls_rate_playlist(c.file, caller("al", "pw")), c.body);
  // Six segment lines, as a transcoder keeps them, each with its query.
  std::string six = "#EXTM3U\n";
  // The names have the shape a transcoder writes, and count_of must find the query after all six,
  // so no segment line is skipped.
  for (int i = 0; i < 6; ++i) six += "#EXTINF:10,\nhls_ch_5_800_00" + std::to_string(i) + ".ts\n";
  const std::string out = kx::hls_rate_playlist(six, caller("al", "pw"));
  EXPECT_EQ(kxt::count_of(out, ".ts?u=al:p=pw\n"), 6);
}

// Two hundred entries push the file past 1024 bytes, so the rewrite cannot be confined to a first
// block of that size: every one of the 200 lines has to gain the query.
TEST(HlsAnswers, RatePlaylistOfAnyLengthIsRewrittenWhole) {
  std::string file = "#EXTM3U\n";
  for (int i = 0; i < 200; ++i) file += "#EXTINF:10,\nhls_ch_5_800_" + std::to_string(100000 + i) + ".ts\n";
  // Guards the premise: if the names shrank until the file fit in 1024 bytes, the count below
  // would prove nothing.
  ASSERT_GT(file.size(), 1024u);
  const std::string out = kx::hls_rate_playlist(file, caller("al", "pw"));
  EXPECT_EQ(kxt::count_of(out, ".ts?u=al:p=pw\n"), 200);
}

// Live lines end in CRLF and the media sequence is first_sequence padded to six digits (123 gives
// 000123). A duration of 9600 ms shows as 10.0, the same as 10000 ms.
TEST(HlsAnswers, LivePlaylistFromThePublishedSegments) {
  HlsSegmentList list;
  list.first_sequence = 123;
  list.segments = {{123, "ch_5_hls_000123.ts", 10000}, {124, "ch_5_hls_000124.ts", 9600}};
  EXPECT_EQ(kx::hls_live_playlist(5, list, 10, caller("al", "pw")),
            "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:000123\r\n"
            "#EXTINF:10.0, Channel[5] ch_5_hls_000123.ts\r\n"
            "http://10.0.0.1:8000/hls_archive/CH5/ch_5_hls_000123.ts?u=al:p=pw\r\n"
            "#EXTINF:10.0, Channel[5] ch_5_hls_000124.ts\r\n"
            "http://10.0.0.1:8000/hls_archive/CH5/ch_5_hls_000124.ts?u=al:p=pw\r\n");
  // A token replaces user and password in each segment URL and changes nothing else.
  EXPECT_EQ(kx::hls_live_playlist(5, list, 10, caller("al", "pw", "tk1")),
            "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:000123\r\n"
            "#EXTINF:10.0, Channel[5] ch_5_hls_000123.ts\r\n"
            "http://10.0.0.1:8000/hls_archive/CH5/ch_5_hls_000123.ts?token=tk1\r\n"
            "#EXTINF:10.0, Channel[5] ch_5_hls_000124.ts\r\n"
            "http://10.0.0.1:8000/hls_archive/CH5/ch_5_hls_000124.ts?token=tk1\r\n");
}

// A break is announced before the #EXTINF of the segment after it; once a break has left
// the list, the discontinuity sequence says how many did. Every other line is as without.
TEST(HlsAnswers, LivePlaylistMarksDiscontinuities) {
  // Builds segment n with a ten-second duration; the name matches the shape entry() writes only
  // for single-digit n, which is all these cases use.
  auto seg = [](uint32_t n, bool broken) {
    HlsSegment g{n, "ch_5_hls_00000" + std::to_string(n) + ".ts", 10000};
    g.discontinuity = broken;
    return g;
  };
  // Every case starts at sequence 7, so all of them share this head; entry(n) is the line pair
  // that a listed segment yields.
  const std::string head = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:000007\r\n";
  auto entry = [](uint32_t n) {
    const std::string name = "ch_5_hls_00000" + std::to_string(n) + ".ts";
    return "#EXTINF:10.0, Channel[5] " + name + "\r\nhttp://10.0.0.1:8000/hls_archive/CH5/" + name + "?u=al:p=pw\r\n";
  };
  const std::string disc = "#EXT-X-DISCONTINUITY\r\n";
  struct Case {
    std::vector<HlsSegment> segs;
    uint64_t gone;
    std::string want;
  } cases[] = {
      {{seg(7, false), seg(8, false)}, 0, head + entry(7) + entry(8)},
      {{seg(7, false), seg(8, true), seg(9, false)}, 0, head + entry(7) + disc + entry(8) + entry(9)},
      {{seg(7, true), seg(8, true)}, 0, head + disc + entry(7) + disc + entry(8)},
      {{seg(7, false), seg(8, true)}, 3,
       head + "#EXT-X-DISCONTINUITY-SEQUENCE:3\r\n" + entry(7) + disc + entry(8)},
      // A segment left out of the list passes its break on to the next one listed.
      {{seg(7, false), HlsSegment{8, "bad?name.ts", 10000, true}, seg(9, false)}, 0,
       head + entry(7) + disc + entry(9)},
  };
  for (const Case& c : cases) {
    HlsSegmentList list;
    list.first_sequence = 7;
    list.segments = c.segs;
    // A nonzero count adds a DISCONTINUITY-SEQUENCE line right after the media sequence, as the
    // case with 3 expects; a zero count adds no such line.
    list.discontinuity_sequence = c.gone;
    EXPECT_EQ(kx::hls_live_playlist(5, list, 10, caller("al", "pw")), c.want);
  }
}

// Only the head lines and the #EXTINF values are checked, so each case names just the target and
// sequence lines expected after the version line.
TEST(HlsAnswers, LivePlaylistDurationsAndSequenceAcrossTheWrap) {
  struct Case {
    std::vector<HlsSegment> segs;
    uint64_t first;
    int target;
    const char* head;      // target and sequence lines
    const char* extinfs;   // the #EXTINF values, in order
  } cases[] = {
      // A long segment raises the target (rounded up); each entry its own rounded duration.
      {{{7, "ch_2_hls_000007.ts", 12300}, {8, "ch_2_hls_000008.ts", 400}}, 7, 10,
       "#EXT-X-TARGETDURATION:13\r\n#EXT-X-MEDIA-SEQUENCE:000007\r\n", "12,1"},
      {{{9, "ch_2_hls_000009.ts", 4500}}, 9, 4, "#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:000009\r\n", "5"},
      // Past the six-digit file number the sequence keeps counting, never going back.
      {{{999999, "ch_2_hls_999999.ts", 10000}, {0, "ch_2_hls_000000.ts", 10000}}, 999999, 10,
       "#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:999999\r\n", "10,10"},
      {{{1, "ch_2_hls_000001.ts", 10000}}, 1000001, 10,
       "#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:1000001\r\n", "10"},
      // No segment finished yet: a live playlist without entries.
      {{}, 0, 10, "#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:000000\r\n", ""},
  };
  for (const Case& c : cases) {
    HlsSegmentList list;
    list.segments = c.segs;
    // The printed sequence comes from first_sequence and not from the segment numbers: 999999
    // stays as it is although the next segment is 0, and 1000001 is printed with seven digits, so
    // the six digits are only a minimum width.
    list.first_sequence = c.first;
    const std::string out = kx::hls_live_playlist(2, list, c.target, caller("al", "pw"));
    const std::string head = std::string("#EXTM3U\r\n#EXT-X-VERSION:3\r\n") + c.head;
    EXPECT_EQ(out.substr(0, head.size()), head);
    std::string seen;
    // Takes the text between "#EXTINF:" and the following ".0,", so "#EXTINF:12.0," contributes
    // "12". The values are joined with commas: for 12300 ms and 400 ms the result is "12,1", while
    // the target line rises to 13.
    for (std::size_t at = out.find("#EXTINF:"); at != std::string::npos; at = out.find("#EXTINF:", at + 1)) {
      if (!seen.empty()) seen += ",";
      seen += out.substr(at + 8, out.find(".0,", at) - at - 8);
    }
    EXPECT_EQ(seen, c.extinfs) << c.head;
    // A live playlist never ends the stream, not even when it has no entries.
    EXPECT_EQ(out.find("#EXT-X-ENDLIST"), std::string::npos);
  }
}

// A single ten-second entry points at "<channel>.ch", with ":muxer=ts" placed after the
// credentials or the token, and is followed by ENDLIST and one more blank line.
TEST(HlsAnswers, OneEntryPlaylistPointsAtTheChannelAsTs) {
  EXPECT_EQ(kx::hls_one_entry_playlist(3, caller("al", "pw")),
            "#EXTM3U\r\n#EXTINF:10, Channel[3]\r\nhttp://10.0.0.1:8000/3.ch?u=al:p=pw:muxer=ts\r\n#EXT-X-ENDLIST\r\n\r\n");
  EXPECT_EQ(kx::hls_one_entry_playlist(3, caller("al", "pw", "tk1")),
            "#EXTM3U\r\n#EXTINF:10, Channel[3]\r\nhttp://10.0.0.1:8000/3.ch?token=tk1:muxer=ts\r\n#EXT-X-ENDLIST\r\n\r\n");
}

// url_safe keeps letters, digits and ". - _ ~". Each other byte becomes '%' plus two uppercase hex
// digits, including '%' itself, CR and LF, so a value of two high bytes gives two escapes.
TEST(HlsAnswers, CredentialsThatWouldBreakTheUrlAreEscaped) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"alice", "alice"}, {"a.b-c_d~1", "a.b-c_d~1"}, {"a b", "a%20b"}, {"a&b", "a%26b"},
      {"a?b#c", "a%3Fb%23c"}, {"50%", "50%25"}, {"x\r\ny", "x%0D%0Ay"}, {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kx::url_safe(c.value), c.written) << c.value;
    // The user is escaped the same way where it is written into the playlist URL.
    EXPECT_EQ(kx::hls_one_entry_playlist(1, caller(c.value, "p")),
              std::string("#EXTM3U\r\n#EXTINF:10, Channel[1]\r\nhttp://10.0.0.1:8000/1.ch?u=") + c.written +
                  ":p=p:muxer=ts\r\n#EXT-X-ENDLIST\r\n\r\n");
  }
}

// The folder holds four files and one subdirectory. The sorted list puts "a.ts" first and also
// keeps the name with a line break, since that one counts toward the four.
TEST(HlsAnswers, PlaylistChannelListsItsFolderSorted) {
  kxt::WorkDirScope wd({"movies", "movies/sub", "outside"});
  for (const char* f : {"movies/b.ts", "movies/a.ts", "movies/c d.mp4", "movies/bad\nname.ts", "outside/x.ts"})
    ASSERT_TRUE(kxt::spit(wd / f, "x"));
  std::vector<std::string> names;
  ASSERT_TRUE(kx::list_playlist_folder(wd.path(), "movies", names));
  ASSERT_EQ(names.size(), 4u);  // directories are not listed
  EXPECT_EQ(names[0], "a.ts");
  // The name with a line break gets no entry in the text. "c d.mp4" keeps its space in the title
  // but is written as %20 in the URL, which is the folder path under the host.
  EXPECT_EQ(kx::playlist_channel_text(4, "movies", names, caller("al", "pw")),
            "#EXTM3U\r\n"
            "#EXTINF:10, Channel[4] a.ts\r\nhttp://10.0.0.1:8000/movies/a.ts?u=al:p=pw\r\n"
            "#EXTINF:10, Channel[4] b.ts\r\nhttp://10.0.0.1:8000/movies/b.ts?u=al:p=pw\r\n"
            "#EXTINF:10, Channel[4] c d.mp4\r\nhttp://10.0.0.1:8000/movies/c%20d.mp4?u=al:p=pw\r\n"
            "#EXT-X-ENDLIST\r\n\r\n");
  // A folder that leads out of the program folder is not listed.
  for (const char* f : {"../", "movies/../..", "/etc"}) EXPECT_FALSE(kx::list_playlist_folder(wd.path(), f, names)) << f;
}

// CH6 holds a file named like channel 5's, CH5 holds one file a byte over kRatePlaylistMax, and
// CH5 has a link into CH6.
TEST(HlsAnswers, RatePlaylistFilesStayInTheirChannelFolder) {
  kxt::WorkDirScope wd({"hls_archive", "hls_archive/CH5", "hls_archive/CH6"});
  ASSERT_TRUE(kxt::spit(wd / "hls_archive/CH5/hls_ch_5_800.m3u8", "#EXTM3U\nx.ts\n"));
  ASSERT_TRUE(kxt::spit(wd / "hls_archive/CH6/hls_ch_6_800.m3u8", "#EXTM3U\ny.ts\n"));
  ASSERT_TRUE(kxt::spit(wd / "hls_archive/CH6/hls_ch_5_800.m3u8", "#EXTM3U\nz.ts\n"));
  ASSERT_TRUE(kxt::spit(wd / "hls_archive/CH5/hls_ch_5_big.m3u8", std::string(kx::kRatePlaylistMax + 1, 'a')));
  ASSERT_EQ(::symlink("../CH6/hls_ch_6_800.m3u8", (wd / "hls_archive/CH5/hls_ch_5_link.m3u8").c_str()), 0);
  struct Case {
    const char* path;
    int result, channel;
    const char* text;
  } cases[] = {
      {"/hls_archive/CH5/hls_ch_5_800.m3u8", 1, 5, "#EXTM3U\nx.ts\n"},
      {"/hls_archive/CH6/hls_ch_5_800.m3u8", 0, 5, ""},    // another channel's folder
      {"/hls_archive/CH6/../CH6/hls_ch_6_800.m3u8", 1, 6, "#EXTM3U\ny.ts\n"},
      {"/hls_archive/CH5/hls_ch_5_link.m3u8", 0, 5, ""},   // a link out of the folder
      {"/hls_archive/CH5/hls_ch_5_big.m3u8", 0, 5, ""},    // refused, never cut
      {"/hls_archive/CH5/hls_ch_5_900.m3u8", 0, 5, ""},    // missing
      {"/hls_archive/CH5/hls_ch_5.m3u8", -1, 0, ""},       // no '_' after the number
      {"/hls_archive/CH5/other.m3u8", -1, -1, ""},
  };
  // A result of 1 means read, and 0 means refused or missing, with channel still set from the file
  // name. For -1, "hls_ch_5.m3u8" leaves channel at 0 and "other.m3u8" gives -1. The CH6/../CH6
  // path resolves back into channel 6's own folder and so is read.
  for (const Case& c : cases) {
    int channel = 0;
    std::string text;
    EXPECT_EQ(kx::read_rate_playlist(wd.path(), c.path, channel, text), c.result) << c.path;
    EXPECT_EQ(channel, c.channel) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
  }
}

// Only Content-Length depends on the argument; the status, date and server lines are fixed. An
// archive path may use either slash, but the folder name must be followed by a separator, so
// neither "/hls_archivex/..." nor a bare "/hls_archive" counts.
TEST(HlsAnswers, HeaderAnnouncesTheBodyAndAllowsOtherOrigins) {
  EXPECT_EQ(kx::hls_answer_header(123),
            "HTTP/1.1 206 Partial Content\r\nDate: Fri,16 APr 2011\r\nServer: Kestrix/12.0\r\nContent-Length: 123\r\n"
            "Connection: close\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/x-mpegURL\r\n\r\n");
  struct Case {
    const char* name;
    bool archive;
  } cases[] = {{"/hls_archive/CH5/ch_5_hls_000001.ts", true}, {"\\hls_archive\\CH5\\a.ts", true},
               {"/hls_archivex/a.ts", false}, {"/movies/a.ts", false}, {"/hls_archive", false}};
  for (const Case& c : cases) EXPECT_EQ(kx::is_hls_archive_path(c.name), c.archive) << c.name;
}

}  // namespace
