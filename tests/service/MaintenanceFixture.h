// A station for the maintenance tests: the library loaded afresh in a
// temporary application folder, its configuration store in "Data/", its own
// address 127.0.0.5, the maintenance host 127.0.0.1, and no pauses.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvtool/ConfigUtil.h"
#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/CNetService.h"
#include "service/LibraryLife.h"
#include "service/Maintenance.h"
#include "service/MaintenanceTest.h"
#include "service/NetExports.h"
#include "tests/engine/EngineTestUtil.h"

namespace mainttest {

constexpr char kStation[] = "127.0.0.5";
constexpr char kHost[] = "127.0.0.1";
constexpr char kStranger[] = "127.0.0.9";

inline void NoPause(uint32_t) {}

inline sockaddr_in Addr(const char* ip, uint16_t port = 0) { return plat::MakeAddr(ip, port); }

// A loopback port with nothing listening on it (for now).
inline uint16_t FreePort(bool udp = false) {
  plat::SOCKET s = udp ? plat::UdpSocket() : plat::TcpSocket();
  plat::Bind(s, Addr(kHost, 0));
  sockaddr_in a{};
  plat::GetSockName(s, &a);
  plat::CloseSocket(s);
  return plat::AddrPort(a);
}

// Starts the service; `pickPorts` sets its ports afresh for each of up to
// five tries, as a parallel run may take a port first.
inline bool StartTrying(const std::function<void()>& pickPorts) {
  for (int i = 0; i < 5; ++i) {
    pickPorts();
    if (NetStart() == 0) return true;
    NetStop();
  }
  return false;
}

// The datagrams the host's UDP callback `HostUdp` was given.
struct HostDatagrams {
  std::mutex m;
  std::vector<std::string> data;
};

inline HostDatagrams& HostReceived() {
  static HostDatagrams d;
  return d;
}

inline void HostUdp(const char* data, int length) {
  std::lock_guard<std::mutex> g(HostReceived().m);
  HostReceived().data.emplace_back(data, static_cast<size_t>(length));
}

inline std::vector<std::string> HostData() {
  std::lock_guard<std::mutex> g(HostReceived().m);
  return HostReceived().data;
}

inline void ClearHostData() {
  std::lock_guard<std::mutex> g(HostReceived().m);
  HostReceived().data.clear();
}

// Every log line; `Has` waits for a text to show.
struct LogCapture : enginetest::LogCapture {
  bool Has(const std::wstring& part, uint32_t waitMs = 5000) {
    return enginetest::WaitFor([&] { return enginetest::LogCapture::Has(part); }, static_cast<int>(waitMs));
  }
};

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    folder_ = (std::filesystem::temp_directory_path() /
               ("kvmaint_" + std::to_string(getpid()) + "_" + std::to_string(n++)))
                  .string() +
              "/";
    std::filesystem::remove_all(folder_);
    ASSERT_TRUE(plat::MakeDirs(folder_ + "Data"));
    plat::SetAppFolder(folder_);
    KvServiceAttach();  // "Data/" becomes the store's folder, with no settings yet
    Set("MaintenanceHosts", kHost);
    SetStationAddressForTest(kStation);
    SetMaintenanceSleepForTest(NoPause);
  }
  void TearDown() override {
    KvServiceDetach();
    SetStationAddressForTest("");
    SetMaintenanceSleepForTest(nullptr);
    SetSwapMoveForTest(nullptr);
    SetServiceProcessNameForTest(L"");
    plat::SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void Set(const char* key, const std::string& value) {
    ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SetValue(key, value.c_str(), ""));
    ASSERT_TRUE(CDynamicConfigUtil::GetInstance()->SaveConfig());
  }
  std::string Path(const std::string& rel) const { return folder_ + rel; }
  std::string Read(const std::string& rel) const {
    std::string s;
    plat::ReadWholeFile(Path(rel), &s);
    return s;
  }
  bool Exists(const std::string& rel) const { return plat::FileExists(Path(rel)); }

  std::string folder_;
};

}  // namespace mainttest
