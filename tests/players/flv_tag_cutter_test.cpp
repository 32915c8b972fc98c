// The FLV tag cutter: whole tags out of pieces of any size, the file header passed over,
// and damaged framing reported instead of read as media.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "players/flv_tag_cutter.h"

namespace {

// Appends v big-endian, most significant byte first; each cast keeps only the shifted low byte, so
// 0x12 gives 00 00 00 12.
void put32(std::string& out, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>(v >> sh);
}

// Header, body, then the trailing PreviousTagSize of body plus header; a nonzero prev_delta makes
// that size disagree with the tag, as the damaged-framing cases need.
std::string tag(int type, uint32_t ts, const std::string& body, int prev_delta = 0) {
  uint8_t h[kx::kFlvTagHeaderSize];
  kx::flv_write_tag_header(h, type, static_cast<uint32_t>(body.size()), ts);
  std::string out(reinterpret_cast<const char*>(h), sizeof h);
  out += body;
  put32(out, static_cast<uint32_t>(body.size() + kx::kFlvTagHeaderSize + prev_delta));
  return out;
}

// The nine-byte file header and a zero first PreviousTagSize, 13 bytes in all, which the cutter
// passes over only when reset for a file start.
const std::string kFileHead("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);

// Feeds in pieces of `piece` bytes; the tags' times in order, then the last result.
std::vector<uint32_t> cut_all(const std::string& bytes, bool file_start, std::size_t piece,
                              kx::FlvTagCutter::Cut& last) {
  kx::FlvTagCutter c;
  c.reset(file_start);
  std::vector<uint32_t> times;
  last = kx::FlvTagCutter::Cut::kNeedMore;
  // substr clips the last piece, so a length that piece does not divide still feeds every byte.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    c.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    kx::FlvTagHeader h;
    const uint8_t* body = nullptr;
    while ((last = c.next(h, body)) == kx::FlvTagCutter::Cut::kTag) times.push_back(h.timestamp);
    // Feeding stops at the damage, so kBroken stays in last for the caller to check.
    if (last == kx::FlvTagCutter::Cut::kBroken) break;
  }
  return times;
}

TEST(FlvTagCutter, CutsWholeTagsFromPiecesOfAnySize) {
  const std::string tags = tag(9, 0, std::string("\x17\x00" "abc", 5)) + tag(9, 40, "\x17\x01xyz") + tag(8, 60, "\xAF\x01q");
  // Piece 1 splits every header and size field, 7 and 15 cut inside tags, and 1000 hands
  // everything over at once.
  for (std::size_t piece : {1u, 7u, 15u, 1000u}) {
    kx::FlvTagCutter::Cut last;
    EXPECT_EQ(cut_all(kFileHead + tags, true, piece, last), (std::vector<uint32_t>{0, 40, 60})) << piece;
    EXPECT_EQ(last, kx::FlvTagCutter::Cut::kNeedMore) << piece;
    EXPECT_EQ(cut_all(tags, false, piece, last), (std::vector<uint32_t>{0, 40, 60})) << piece;
  }
}

TEST(FlvTagCutter, DamagedFramingIsReported) {
  struct Case {
    const char* what;
    std::string bytes;
    bool file_start;
    std::size_t good;  // tags cut before the damage
  } cases[] = {
      {"PreviousTagSize off by one", tag(9, 0, "\x27\x01" "a") + tag(9, 40, "\x27\x01" "b", 1), false, 1},
      {"not a tag type", tag(9, 0, "\x27\x01" "a") + std::string(20, '\x07'), false, 1},
      {"no file header", std::string("XLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13) + tag(9, 0, "ab"), true, 0},
      {"tag beyond the size bound", std::string("\x09\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00", 11), false, 0},
  };
  for (const Case& c : cases) {
    kx::FlvTagCutter::Cut last;
    // Pieces of 5 bytes, so each kind of damage arrives split across several feeds.
    EXPECT_EQ(cut_all(c.bytes, c.file_start, 5, last).size(), c.good) << c.what;
    EXPECT_EQ(last, kx::FlvTagCutter::Cut::kBroken) << c.what;
  }
}

}  // namespace
