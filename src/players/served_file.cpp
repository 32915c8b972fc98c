/*
 * Maps a requested name to the real path of a regular file under root, returning 1 and setting
 * out, or 0 for empty, overlong or control-bearing names and paths outside root.
 */
#include "players/served_file.h"

#include "core/os/file.h"
#include "core/text.h"

namespace kx {

int resolve_request_file(const std::string& root, std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name.size() > 1024 || has_controls(name) || name.find('\0') != std::string_view::npos)
    return 0;
  std::string real_root, resolved;
  if (!real_path(root, real_root) || !real_path(root + "/" + std::string(name), resolved)) return 0;
  // The trailing slash keeps root "/srv/a" from matching "/srv/ab/x" by prefix.
  if (real_root.empty() || real_root.back() != '/') real_root += '/';
  if (resolved.compare(0, real_root.size(), real_root) != 0) return 0;
  int64_t size = 0;
  if (!regular_file(resolved, size)) return 0;
  out = resolved;
  return 1;
}

}  // namespace kx
