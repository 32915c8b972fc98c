/*
 * Gathers fed bytes and cuts whole FLV tags from them. After reset(true) it first skips the file
 * header and PreviousTagSize0. at_ marks the first byte not yet handed out, and on kBroken or
 * kNeedMore it does not move. feed drops the handed-out prefix once it is at least half the
 * buffer, which moves the bytes, so a body pointer lasts only until the next feed.
 */
#include "players/flv_tag_cutter.h"

namespace kx {

namespace {
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

void FlvTagCutter::reset(bool at_file_start) {
  buf_.clear();
  at_ = 0;
  file_start_ = at_file_start;
  what_ = "";
}

void FlvTagCutter::feed(const uint8_t* data, std::size_t len) {
  // Erasing only when the consumed part is at least half keeps the copying linear overall; for
  // example, 100 handed out of 150 held is erased, while 40 of 150 stays.
  if (at_ > 0 && at_ * 2 >= buf_.size()) {  // what was handed out is no longer needed
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buf_.insert(buf_.end(), data, data + len);
}

FlvTagCutter::Cut FlvTagCutter::next(FlvTagHeader& h, const uint8_t*& body) {
  const uint8_t* p = buf_.data() + at_;
  std::size_t have = buf_.size() - at_;
  if (file_start_) {
    FlvFileHeader fh;
    if (have < static_cast<std::size_t>(kFlvFileHeaderSize)) return Cut::kNeedMore;
    if (flv_parse_file_header(p, static_cast<int>(have), fh) == 0) {
      what_ = "file header";
      return Cut::kBroken;
    }
    // The whole header plus PreviousTagSize0 must be held before anything is skipped, so a short
    // read leaves file_start_ set for the next call.
    if (have < fh.data_offset + 4u) return Cut::kNeedMore;
    at_ += fh.data_offset + 4u;
    file_start_ = false;
    p = buf_.data() + at_;
    have = buf_.size() - at_;
  }
  if (have < static_cast<std::size_t>(kFlvTagHeaderSize)) return Cut::kNeedMore;
  if (flv_parse_tag_header(p, static_cast<int>(have), h) == 0) {
    what_ = "tag header";
    return Cut::kBroken;
  }
  if (h.data_size > kMaxTag) {
    what_ = "tag size";
    return Cut::kBroken;
  }
  // A tag takes its header, its body and a trailing four-byte size. That size must equal header
  // plus body, or the framing is taken as lost.
  const std::size_t whole = kFlvTagHeaderSize + std::size_t{h.data_size} + 4;
  if (have < whole) return Cut::kNeedMore;
  if (be32(p + whole - 4) != h.data_size + kFlvTagHeaderSize) {
    what_ = "PreviousTagSize";
    return Cut::kBroken;
  }
  body = p + kFlvTagHeaderSize;
  at_ += whole;
  return Cut::kTag;
}

}  // namespace kx
