// An endless live source on 127.0.0.1 for tests: every GET gets a 200 and the same bytes
// over and over at a steady byte rate, until the client goes or the server stops. Any
// number of clients at once, each on its own thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/os/time.h"
#include "net/socket.h"

namespace kxt {

class PacedStreamServer {
 public:
  PacedStreamServer(std::string data, int64_t bytes_per_second)
      : data_(std::move(data)), rate_(std::max<int64_t>(bytes_per_second, 1000)) {
    kx::tcp_listen("127.0.0.1", 0, 32, listen_);
    port_ = kx::local_port(listen_.fd());
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~PacedStreamServer() {
    stop_.store(true);
    if (accepter_.joinable()) accepter_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard<std::mutex> l(lock_);
      handlers.swap(handlers_);
    }
    for (auto& t : handlers)
      if (t.joinable()) t.join();
  }
  PacedStreamServer(const PacedStreamServer&) = delete;
  PacedStreamServer& operator=(const PacedStreamServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (int i = 0; i < 100000 && !stop_.load(); ++i) {
      kx::Socket c;
      if (kx::tcp_accept(listen_.fd(), 200, c) != 1) continue;
      connections_.fetch_add(1);
      std::lock_guard<std::mutex> l(lock_);
      handlers_.emplace_back([this, fd = c.release()] {
        kx::Socket conn(fd);
        serve(conn);
      });
    }
  }

  void serve(kx::Socket& c) {
    std::string head;
    char buf[4096];
    const int64_t head_deadline = kx::mono_ms() + 5000;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stop_.load() || kx::mono_ms() > head_deadline || head.size() > 16384) return;
      const long n = kx::recv_some(c.fd(), buf, sizeof buf, 200);
      if (n == -2) continue;
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
    if (!kx::send_all(c.fd(), answer.data(), answer.size(), 10000) || data_.empty()) return;
    // Ten sends a second; a client that stops reading for 10 s is dropped. At most an hour.
    const int64_t start = kx::mono_ms();
    int64_t sent = 0;
    std::size_t at = 0;
    while (!stop_.load() && kx::mono_ms() - start < 3600000) {
      const int64_t due = (kx::mono_ms() - start) * rate_ / 1000 + rate_ / 10;
      while (sent < due) {
        const std::size_t k = std::min<std::size_t>(data_.size() - at, static_cast<std::size_t>(due - sent));
        if (!kx::send_all(c.fd(), data_.data() + at, k, 10000)) return;
        sent += static_cast<int64_t>(k);
        at = (at + k) % data_.size();
      }
      kx::sleep_ms(100);
    }
  }

  std::string data_;
  int64_t rate_;
  kx::Socket listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accepter_;
  std::mutex lock_;
  std::vector<std::thread> handlers_;
};

}  // namespace kxt
