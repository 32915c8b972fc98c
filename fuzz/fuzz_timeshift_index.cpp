// The time-shift index reader on arbitrary text: no crash, no read outside the input, at
// most the table's entries, no negative offset, and what it read writes back to text it
// reads the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record/timeshift_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int max = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // exact size
  const kx::DvrIndexFile f = kx::dvr_parse_index(text, max);
  if (f.entries.size() > static_cast<size_t>(max)) std::abort();
  std::string again = f.has_start ? kx::dvr_index_start_line(f.start_time) : std::string();
  for (const kx::DvrIndexEntry& e : f.entries) {
    if (e.offset < 0) std::abort();
    again += kx::dvr_index_entry_line(e.timestamp, e.offset);
  }
  const kx::DvrIndexFile g = kx::dvr_parse_index(again, max);
  if (g.has_start != f.has_start || g.start_time != f.start_time || g.entries != f.entries) std::abort();
  return 0;
}
