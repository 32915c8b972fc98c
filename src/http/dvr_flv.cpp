// The FLV form of a time-shift player.
#include "core/log.h"
#include "http/dvr_data.h"

namespace kx {

void dvr_stream_flv(DvrPlayer& p) {
  log_sys("Session[%d]: CH[%d] FLV recordings are not served yet\n", p.sno, p.no);
}

}  // namespace kx
