// Completion-port round trips on loopback: a client sends a small message,
// the server echoes it, the client receives it; the benchmark thread is the
// only worker. The system calls of the whole process per round trip are
// counted where the kernel lets us (syscalls_per_rt; -1 when it does not).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/SyscallCounter.h"
#include "platform/CompletionPort.h"
#include "platform/Socket.h"

namespace plat {
namespace {

struct Ctx {
  Overlapped ov;
  WsaBuf wsa;
  char buf[8192];
};

enum : uintptr_t { kListen = 1, kServer = 2, kClient = 3 };

void BM_EchoRoundTrip(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  SyscallCounter calls;  // before the port starts its thread
  CompletionPort port;
  if (!port.Create()) {
    state.SkipWithError("no port");
    return;
  }
  SOCKET l = TcpSocket();
  Bind(l, MakeAddr("127.0.0.1", 0));
  Listen(l, 16);
  port.Associate(l, kListen);
  sockaddr_in la{};
  GetSockName(l, &la);
  SOCKET srv = TcpSocket();
  Ctx acc{};
  PostAccept(l, srv, acc.buf, 8128, &acc.ov);
  SOCKET cli = TcpSocket();
  ConnectWithTimeout(cli, la, 2000);
  SetNoDelay(cli, true);
  Send(cli, "x", 1);
  uint32_t bytes, err;
  uintptr_t key;
  Overlapped* ov;
  port.Dequeue(&bytes, &key, &ov, &err, 2000);
  port.Associate(srv, kServer);
  port.Associate(cli, kClient);
  SetNoDelay(srv, true);

  Ctx srx{}, stx{}, crx{}, ctx{};
  srx.wsa = {sizeof(srx.buf), srx.buf};
  crx.wsa = {sizeof(crx.buf), crx.buf};
  memset(ctx.buf, 'm', size);
  ctx.wsa = {size, ctx.buf};
  PostRecv(srv, &srx.wsa, &srx.ov);
  PostRecv(cli, &crx.wsa, &crx.ov);
  const int64_t callsBefore = calls.Count();
  for (auto _ : state) {
    PostSend(cli, &ctx.wsa, 1, &ctx.ov);
    uint32_t echoed = 0;
    while (echoed < size) {
      if (!port.Dequeue(&bytes, &key, &ov, &err, 2000)) {
        state.SkipWithError("completion failed");
        return;
      }
      if (ov == &srx.ov) {
        memcpy(stx.buf, srx.buf, bytes);
        stx.wsa = {bytes, stx.buf};
        PostSend(srv, &stx.wsa, 1, &stx.ov);
        PostRecv(srv, &srx.wsa, &srx.ov);
      } else if (ov == &crx.ov) {
        echoed += bytes;
        PostRecv(cli, &crx.wsa, &crx.ov);
      }
    }
  }
  const int64_t callsAfter = calls.Count();
  state.counters["syscalls_per_rt"] =
      calls.Valid() ? static_cast<double>(callsAfter - callsBefore) / static_cast<double>(state.iterations()) : -1;
  state.SetItemsProcessed(state.iterations());
  CloseSocket(cli);
  CloseSocket(srv);
  CloseSocket(l);
}
BENCHMARK(BM_EchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

void BM_PostDequeue(benchmark::State& state) {
  CompletionPort port;
  port.Create();
  Overlapped o{};
  uint32_t bytes, err;
  uintptr_t key;
  Overlapped* ov;
  for (auto _ : state) {
    port.Post(1, 2, &o);
    port.Dequeue(&bytes, &key, &ov, &err, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostDequeue);

}  // namespace
}  // namespace plat
