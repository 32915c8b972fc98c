/*
 * Tests that flv_read_metadata takes the fields of an onMetaData script in each of eight
 * encodings, treats a negative height as no size and an absent framerate as -1, refuses a script
 * with another name, and on a cut buffer either leaves a field unread or gives its full value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "formats/amf0.h"
#include "formats/flv_meta.h"

namespace kx {
namespace {

// The three flags pick the form: an @setDataFrame name first, an ECMA array instead of an object,
// and the video codec as a string instead of a number.
std::vector<uint8_t> script(bool set_data_frame, bool ecma, bool codec_as_name) {
  std::vector<uint8_t> b(512);
  Amf0Writer w(b.data(), static_cast<int>(b.size()));
  if (set_data_frame) w.string("@setDataFrame");
  w.string("onMetaData");
  if (ecma) w.begin_ecma_array(5);
  else w.begin_object();
  w.key("width").number(1280).key("height").number(-5).key("stereo").boolean(true);
  if (codec_as_name) w.key("videocodecid").string("avc1");
  else w.key("videocodecid").number(7);
  w.key("audiochannels").number(1).key("other").null().end_object();
  b.resize(static_cast<std::size_t>(w.size()));
  return b;
}

TEST(FlvMeta, ReadsWhatIsPresentInEveryForm) {
  // Bit 1 adds @setDataFrame, bit 2 uses the ECMA array and bit 4 names the codec, so 0 to 7
  // covers every mix once.
  for (int form = 0; form < 8; ++form) {
    SCOPED_TRACE(form);
    const auto b = script(form & 1, form & 2, form & 4);
    FlvMetaFields f;
    ASSERT_TRUE(flv_read_metadata(b.data(), b.size(), f));
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 0);  // a negative number is no size
    EXPECT_EQ(f.framerate, -1);  // absent
    EXPECT_TRUE(f.stereo_given && f.stereo);
    EXPECT_EQ(f.audiochannels, 1);
    EXPECT_TRUE(f.video_id);
    EXPECT_EQ(f.video_is_name, (form & 4) != 0);
    if (f.video_is_name) {
      EXPECT_EQ(f.video_name, "avc1");
    } else {
      EXPECT_EQ(f.videocodecid, 7);
    }
  }
}

TEST(FlvMeta, OtherScriptDataAndCutDataAreRefusedOrKeptSoFar) {
  std::vector<uint8_t> b(64);
  Amf0Writer w(b.data(), static_cast<int>(b.size()));
  w.string("onCuePoint").begin_object().key("width").number(1).end_object();
  b.resize(static_cast<std::size_t>(w.size()));
  FlvMetaFields f;
  EXPECT_FALSE(flv_read_metadata(b.data(), b.size(), f));

  auto good = script(false, false, false);
  // Each cut from 0 bytes up to one short of the whole; a width left below zero was not reached,
  // and one that was read must be whole.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    FlvMetaFields g;
    flv_read_metadata(good.data(), cut, g);  // never reads past the cut
    if (g.width >= 0) {
      EXPECT_EQ(g.width, 1280);
    }
  }
}

}  // namespace
}  // namespace kx
