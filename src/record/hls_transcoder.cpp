#include "record/hls_transcoder.h"

#include "core/os/time.h"

namespace kx {

// Placeholder until the encoder processes are built: waits for the end.
void hls_transcode(Channel_Info&, const std::function<bool()>& should_end) {
  while (!should_end()) sleep_ms(200);
}

}  // namespace kx
