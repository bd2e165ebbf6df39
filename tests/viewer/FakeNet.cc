/*
 * Writes each command call into a list as text and returns fixed results, so tests can compare
 * plain strings. One State, guarded by one mutex, holds the list, the connect result, the start
 * balance and the callbacks. The exported functions fill it from the control's side, and the
 * functions in the namespace read it from the test's side. Log takes the mutex itself, so no
 * function may hold it while calling Log.
 */
#include "tests/viewer/FakeNet.h"

#include <mutex>

#include "platform/Text.h"

namespace fakenet {
namespace {

struct State {
  std::mutex mu;
  std::vector<std::string> calls;
  // Index of the first entry that Take has not returned yet; never beyond the end of calls.
  size_t taken = 0;
  int connectResult = 0x1001;
  // NetStart calls minus NetStop calls, so 0 means that they balance.
  int starts = 0;
  NetNotifyFn notify = nullptr;
  NetRecvPacketFn packet = nullptr;
  NetRecvModelFn model = nullptr;
};

// Allocated once and never freed, so a module that unloads late in process exit still finds a live
// mutex.
State& S() {
  static State* s = new State;
  return *s;
}

void Log(const std::string& c) {
  std::lock_guard<std::mutex> g(S().mu);
  S().calls.push_back(c);
}

std::string W(const wchar_t* w) { return w ? plat::WideToUtf8(w) : "null"; }

}  // namespace

// The start balance and the callbacks stay as they are, because a module that is still loaded does
// not register them again for a new test.
void Reset() {
  std::lock_guard<std::mutex> g(S().mu);
  S().calls.clear();
  S().taken = 0;
  S().connectResult = 0x1001;
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().calls;
}

std::vector<std::string> Take() {
  std::lock_guard<std::mutex> g(S().mu);
  // With five calls logged and three taken, this returns the last two and moves the mark to five.
  // Calls still returns all five.
  std::vector<std::string> out(S().calls.begin() + static_cast<long>(S().taken), S().calls.end());
  S().taken = S().calls.size();
  return out;
}

void SetConnectResult(int connId) {
  std::lock_guard<std::mutex> g(S().mu);
  S().connectResult = connId;
}

int StartCount() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().starts;
}

NetNotifyFn Notify() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().notify;
}

NetRecvPacketFn PacketCallback() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().packet;
}

NetRecvModelFn ModelCallback() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().model;
}

}  // namespace fakenet

using fakenet::Log;
using fakenet::W;
using std::to_string;

// The inner block releases the mutex before Log locks it again; holding it across the call would
// deadlock.
KV_API int NetStart() {
  {
    std::lock_guard<std::mutex> g(fakenet::S().mu);
    ++fakenet::S().starts;
  }
  Log("NetStart()");
  return 0;
}
KV_API int NetStop() {
  {
    std::lock_guard<std::mutex> g(fakenet::S().mu);
    --fakenet::S().starts;
  }
  Log("NetStop()");
  return 0;
}
KV_API void NetSetListenPort(int port) { Log("NetSetListenPort(" + to_string(port) + ")"); }
KV_API void NetSetUdpPort(int port) { Log("NetSetUdpPort(" + to_string(port) + ")"); }
KV_API int NetConnect(const wchar_t* ip, int port) {
  // Logged before the result is read, so an attempt that is set to fail is recorded too.
  Log("NetConnect(" + W(ip) + "," + to_string(port) + ")");
  std::lock_guard<std::mutex> g(fakenet::S().mu);
  return fakenet::S().connectResult;
}
KV_API int NetDisconnect(int connId) {
  Log("NetDisconnect(" + to_string(connId) + ")");
  return 0;
}
KV_API int NetSetConnParam(int connId, int connParam) {
  Log("NetSetConnParam(" + to_string(connId) + "," + to_string(connParam) + ")");
  return 0;
}
KV_API int NetSetRedirectParam(int connId, const wchar_t* ip, int port) {
  Log("NetSetRedirectParam(" + to_string(connId) + "," + W(ip) + "," + to_string(port) + ")");
  return 0;
}
KV_API int BindChannelToConn(int channel, int connId) {
  Log("BindChannelToConn(" + to_string(channel) + "," + to_string(connId) + ")");
  return 0;
}
// The three callback setters are not logged, so they do not appear in the lists that tests
// compare. Passing null clears the stored pointer.
KV_API void NetSetFnNotiy(NetNotifyFn fn) {
  std::lock_guard<std::mutex> g(fakenet::S().mu);
  fakenet::S().notify = fn;
}
KV_API void NetSetFnRecvPacketCallBack(NetRecvPacketFn fn) {
  std::lock_guard<std::mutex> g(fakenet::S().mu);
  fakenet::S().packet = fn;
}
KV_API void NetSetFnRecvModelCallBack(NetRecvModelFn fn) {
  std::lock_guard<std::mutex> g(fakenet::S().mu);
  fakenet::S().model = fn;
}
KV_API int TASKUpdate(const wchar_t* monitorIp, int taskType) {
  Log("TASKUpdate(" + W(monitorIp) + "," + to_string(taskType) + ")");
  return 0;
}
// The macro argument also becomes the logged text, so PTZStop on channel 3 is recorded as
// "PTZStop(3)".
#define FAKE_CHANNEL_CMD(name) \
  KV_API int name(int channel) { \
    Log(#name "(" + to_string(channel) + ")"); \
    return 0; \
  }
#define FAKE_MOVE_CMD(name) \
  KV_API int name(int channel, int durationMs, int speed) { \
    Log(#name "(" + to_string(channel) + "," + to_string(durationMs) + "," + to_string(speed) + ")"); \
    return 0; \
  }
FAKE_CHANNEL_CMD(NetIrAutoFocus)
FAKE_CHANNEL_CMD(NetIrFocusNear)
FAKE_CHANNEL_CMD(NetIrFocusFar)
FAKE_CHANNEL_CMD(NetCCDFocusNear)
FAKE_CHANNEL_CMD(NetCCDFocusFar)
FAKE_CHANNEL_CMD(PTZStop)
FAKE_MOVE_CMD(PTZUp)
FAKE_MOVE_CMD(PTZDown)
FAKE_MOVE_CMD(PTZLeft)
FAKE_MOVE_CMD(PTZRight)
