/*
 * Plays the station end of the packet protocol with three kinds of threads: one accepts links, one
 * per link cuts the incoming bytes into packets and records them, and one encodes a fixed picture
 * and sends it to every link. They share the descriptor list, the packet record and the reader
 * list under mu_, and the atomic stop_ flag that each loop tests. Start has the socket listening
 * before it creates the accept and send threads. Stop ends those two first, so that no new reader
 * can appear while it joins the readers, and closes descriptors only after that.
 */
#include "tests/viewer/StationFake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "engine/PacketHeader.h"
#include "kvtool/FFmpegH264.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/service/PacketBytes.h"

namespace vextest {
namespace {

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A stream socket may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Broad areas of colour survive H.264 well: four quadrants and a bar.
std::vector<uint8_t> View(const uint8_t (&colours)[4][3]) {
  std::vector<uint8_t> p(static_cast<size_t>(StationFake::kW) * StationFake::kH * 4, 0);
  for (int y = 0; y < StationFake::kH; ++y)
    for (int x = 0; x < StationFake::kW; ++x) {
      // Quadrants count 0 and 1 along the top, 2 and 3 along the bottom: x = 200, y = 150 in a 384
      // x 288 view gives 1 + 2 = 3.
      const int q = (x >= StationFake::kW / 2 ? 1 : 0) + (y >= StationFake::kH / 2 ? 2 : 0);
      uint8_t* px = &p[(static_cast<size_t>(y) * StationFake::kW + x) * 4];
      std::memcpy(px, colours[q], 3);
    }
  return p;
}

}  // namespace

StationFake::StationFake() = default;
StationFake::~StationFake() { Stop(); }

std::vector<uint8_t> StationFake::IrView() {
  static const uint8_t c[4][3] = {{30, 30, 200}, {200, 60, 30}, {40, 180, 40}, {220, 220, 220}};
  return View(c);
}

std::vector<uint8_t> StationFake::CcdView() {
  static const uint8_t c[4][3] = {{128, 128, 128}, {10, 10, 10}, {0, 200, 200}, {200, 0, 200}};
  return View(c);
}

bool StationFake::Start(int port) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  sender_ = std::thread([this] { SendLoop(); });
  return true;
}

void StationFake::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop. The flag is
  // never cleared.
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (sender_.joinable()) sender_.join();
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The shutdown wakes readers waiting in poll. Their threads are moved out and joined without
    // mu_, because a reader takes that lock to record a packet and again at its end.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  std::lock_guard<std::mutex> g(mu_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
}

std::vector<std::pair<uint16_t, std::string>> StationFake::Received() {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void StationFake::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The 50 ms limit lets the loop see stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++links_;
    std::lock_guard<std::mutex> g(mu_);
    fds_.push_back(fd);
    readers_.emplace_back([this, fd] { ReadLoop(fd); });
  }
}

void StationFake::ReadLoop(int fd) {
  std::string buf;
  char chunk[65536];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // TCP keeps no packet borders: one recv may bring half a packet or several. Whole packets are
    // cut off the front and the rest waits in buf for more bytes.
    while (buf.size() >= sizeof(PacketHeader)) {
      PacketHeader h;
      std::memcpy(&h, buf.data(), sizeof h);
      // m_TotalSize includes the header, so a smaller value would make the body length below wrap
      // around. Such a header ends the reading of this link.
      if (h.m_TotalSize < sizeof h || h.m_TotalSize > kMaxPacketSize) return;
      if (buf.size() < h.m_TotalSize) break;
      std::lock_guard<std::mutex> g(mu_);
      received_.emplace_back(h.m_Type, buf.substr(sizeof h, h.m_TotalSize - sizeof h));
      buf.erase(0, h.m_TotalSize);
    }
  }
  // A closed link stays out of the frame fan-out.
  std::lock_guard<std::mutex> g(mu_);
  // The descriptor stays in fds_, so its number cannot pass to a new link before Stop closes it;
  // sends to it just fail.
  for (auto& f : fds_)
    if (f == fd) ::shutdown(fd, SHUT_RDWR);
}

void StationFake::SendLoop() {
  CFFmpeg_H264::LoadFFmpegLib();
  CFFmpeg_H264 enc;
  // Both views share one 384 x 576 picture. Appending the CCD rows to the IR rows works because
  // width and pixel format are the same.
  enc.SetResolution(kW, kH * 2);
  enc.SetCodeType(CFFmpeg_H264::kTypeBGRA);
  if (!enc.OpenEncoder(4000000)) return;
  std::vector<uint8_t> canvas = IrView();
  std::vector<uint8_t> ccd = CcdView();
  canvas.insert(canvas.end(), ccd.begin(), ccd.end());
  std::vector<BYTE> out(CFFmpeg_H264::kMaxFrameBytes);
  uint32_t frameNo = 0;
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    int len = 0;
    if (enc.EnCode(canvas.data(), static_cast<int>(canvas.size()), out.data(), &len) <= 0 || len <= 0) continue;
    // One multi-view section: the IR view (kind 1) on top of the CCD view (kind 4).
    const std::string views = pkttest::ViewRecords({{1, kW, kH}, {4, kW, kH}}) +
                              std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len));
    const std::string packet =
        enginetest::MakePacket(0x8106, pkttest::FrameBody(++frameNo, {pkttest::Section(9, views)}));
    std::vector<int> fds;
    {
      // Sending from a copy keeps a slow link from holding mu_. The descriptors stay open
      // meanwhile, as Stop closes them only after joining this thread.
      std::lock_guard<std::mutex> g(mu_);
      fds = fds_;
    }
    for (int fd : fds) SendAll(fd, packet);
    ++frames_;
  }
}

}  // namespace vextest
