// The one lock every channel's time-shift recorder shares while it makes folders and
// opens index files.
#pragma once
#include <mutex>

namespace kx {
std::mutex& timeshift_lock();
}  // namespace kx
