// A station played with plain sockets: it accepts links, records the packets
// it receives and sends every link a frame packet with a multi-view section
// (the IR view on top of the CCD view, H.264) every 40 ms.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vextest {

class StationFake {
 public:
  static constexpr int kW = 384, kH = 288;
  StationFake();
  ~StationFake();
  // Listens on 127.0.0.1:port; false when it cannot.
  bool Start(int port);
  void Stop();
  // The synthetic IR view (BGRX, kW x kH) and CCD view.
  static std::vector<uint8_t> IrView();
  static std::vector<uint8_t> CcdView();
  // Types and bodies of the packets received so far.
  std::vector<std::pair<uint16_t, std::string>> Received();
  int Links() const { return links_; }
  uint32_t FramesSent() const { return frames_; }

 private:
  void AcceptLoop();
  void ReadLoop(int fd);
  void SendLoop();

  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> links_{0};
  std::atomic<uint32_t> frames_{0};
  std::mutex mu_;
  std::vector<int> fds_;                                   // guarded by mu_
  std::vector<std::pair<uint16_t, std::string>> received_;  // guarded by mu_
  std::vector<std::thread> readers_;                        // guarded by mu_
  std::thread acceptor_, sender_;
};

}  // namespace vextest
