// The UDP socket: one receive always outstanding, one overlapped send per
// datagram.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "engine/CIOCP.h"
#include "engine/IocpLog.h"
#include "engine/WSAErrorText.h"
#include "platform/Text.h"

namespace {
const char kMulticastGroup[] = "224.0.106.99";
constexpr int kMulticastTtl = 10;
}  // namespace

// The steps depend on each other: the context is published early because _PostUdpRecv reads it
// from m_pUdpContext, and the socket joins the completion port before the first receive so that
// its completion arrives there. A call while a context exists is refused.
bool CIOCP::_InitializeUDPListenSocket() {
  if (m_pUdpContext.load()) return false;
  _PER_UDP_SOCKET_CONTEXT* udp = new (std::nothrow) _PER_UDP_SOCKET_CONTEXT();
  if (!udp) return false;
  m_pUdpContext.store(udp);
  plat::SOCKET s = plat::UdpSocket();
  if (s == plat::kInvalidSocket) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeUDPListenSocket", L"未能创建UDP socket. 错误[%i]",
                  static_cast<int>(plat::GetLastSocketError()));
    return false;
  }
  udp->m_Socket.store(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(m_nUdpPort));
  if (plat::Bind(s, addr) != 0) {
    int code = static_cast<int>(plat::GetLastSocketError());
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeUDPListenSocket", L"UDP bind()函数执行错误. 代码: %d-%s\n", code,
                  GetWSAErrorText(code).c_str());
    return false;
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeUDPListenSocket", L"UDP bind() 完成， 端口号：%d", m_nUdpPort);
  // Time-to-live 10, no loop-back, group on the default interface. Without
  // the group the socket still takes datagrams sent to its own address.
  if (plat::JoinMulticast(s, kMulticastGroup, kMulticastTtl, false) != 0) {
    int code = static_cast<int>(plat::GetLastSocketError());
    IOCP_LOG(Error, L"CIOCP::_InitializeUDPListenSocket", L"加入组播组%S失败，只收单播. 代码: %d-%s", kMulticastGroup,
             code, GetWSAErrorText(code).c_str());
  }
  // The context's address is given as the key for this socket's completions, which leads from a
  // completion back to the UDP context.
  if (!m_pIOCP->Associate(s, reinterpret_cast<uintptr_t>(udp))) {
    IOCP_LOG_SHOW(Fatal, L"CIOCP::_InitializeUDPListenSocket", L"绑定 UDP Listen Socket至完成端口失败！错误代码: %d\n",
                  static_cast<int>(plat::GetLastSocketError()));
    delete m_pUdpContext.exchange(nullptr);
    return false;
  }
  IOCP_LOG(Trace, L"CIOCP::_InitializeUDPListenSocket", L"UDP Listen Socket绑定完成端口完成");
  _PER_UDP_IO_CONTEXT* io = udp->GetIoContext();
  if (!io || !_PostUdpRecv(io)) {
    // io goes back first: the pool is a member of the context that the next line deletes.
    if (io) udp->m_IoPool.ReleaseUdp(io);
    delete m_pUdpContext.exchange(nullptr);
    return false;
  }
  return true;
}

// Also re-arms a used context, so the fields that a receive or the last datagram may have changed
// are set anew. On false io stays with the caller.
bool CIOCP::_PostUdpRecv(_PER_UDP_IO_CONTEXT* io) {
  _PER_UDP_SOCKET_CONTEXT* udp = m_pUdpContext.load();
  if (!udp) return false;
  io->m_Overlapped = plat::Overlapped();
  // Leaves no bytes of a longer earlier datagram behind a shorter new one.
  memset(io->m_szBuffer, 0, sizeof(io->m_szBuffer));
  io->m_wsaBuf.len = kIoBufferSize;
  io->m_wsaBuf.buf = io->m_szBuffer;
  io->m_nAddrLen = sizeof(sockaddr_in);
  io->m_OpType = IoOpRecv;
  // Marks io as the socket's own receive, which _ProcessUDPIOMessage posts again instead of
  // releasing.
  io->m_bInjected = false;
  if (plat::PostRecvFrom(udp->m_Socket.load(), &io->m_wsaBuf, &io->m_PeerAddr, &io->m_Overlapped) != 0) {
    int code = static_cast<int>(plat::GetLastSocketError());
    IOCP_LOG(Error, L"CIOCP::_PostUdpRecv", L"投递UDP接收失败. 代码：%d-%s", code, GetWSAErrorText(code).c_str());
    return false;
  }
  return true;
}

// False only for a closed socket, in which case io is left untouched.
bool CIOCP::_ProcessUDPIOMessage(_PER_UDP_SOCKET_CONTEXT* udp, _PER_UDP_IO_CONTEXT* io, uint32_t bytes,
                                 WorkerResumeRecord* rec) {
  if (udp->IsClosed()) return false;
  switch (io->m_OpType) {
    case IoOpRecv: {
      if (rec) rec->step = WorkerResumeRecord::kUdpRecv;
      if (bytes > kIoBufferSize) bytes = kIoBufferSize;
      io->m_dwBytes = bytes;
      // For the log only: it stops at the first zero byte, or at bytes if there is none, while the
      // callback gets the full count.
      std::string text(io->m_szBuffer, strnlen(io->m_szBuffer, bytes));
      std::wstring ip = plat::Utf8ToWide(plat::AddrToString(io->m_PeerAddr));
      IOCP_LOG_SHOW(Trace, L"CIOCP::_ProcessUDPIOMessage", L"收到 %s:%d 信息[UDP][%d bytes]：%s", ip.c_str(),
                    static_cast<int>(plat::AddrPort(io->m_PeerAddr)), static_cast<int>(bytes),
                    plat::Utf8ToWide(text).c_str());
      // Runs before the context is posted again, since that clears the buffer: the callback must
      // take what it needs before it returns. With one receive outstanding, the socket's own
      // datagrams are handled one after another.
      if (IocpUdpRecvFn fn = m_fnUdpRecv.load()) fn(udp, io, static_cast<int>(bytes));
      if (io->m_bInjected) {
        udp->m_IoPool.ReleaseUdp(io);  // the socket keeps its own receive
      } else {
        _PostUdpRecv(io);
      }
      if (rec) rec->step = WorkerResumeRecord::kUdpDone;
      break;
    }
    // A sent datagram ends here: its context returns to the pool even after a short send, which is
    // logged and not repeated.
    case IoOpSend:
      if (bytes != io->m_wsaBuf.len) {
        int code = static_cast<int>(plat::GetLastSocketError());
        IOCP_LOG(Error, L"CIOCP::_ProcessUDPIOMessage", L"The whole UDP Data was not Sent.: %s",
                 GetWSAErrorText(code).c_str());
      }
      udp->m_IoPool.ReleaseUdp(io);
      break;
    default:
      IOCP_LOG_SHOW(Error, L"CIOCP::_ProcessUDPIOMessage", L"_WorkThread中的 pIoContext->m_OpType=%d 参数异常.\n",
                    io->m_OpType);
      break;
  }
  return true;
}

// address must be a numeric IPv4 string, as no name lookup is made. The data is copied into a
// context, so the caller's buffer is free on return; one datagram holds at most kIoBufferSize
// bytes.
bool CIOCP::ASendTo(const char* address, int port, const char* data, int length) {
  _PER_UDP_SOCKET_CONTEXT* udp = m_pUdpContext.load();
  if (!udp || length > kIoBufferSize || length < 0) return false;
  in_addr_t a = address ? inet_addr(address) : INADDR_NONE;
  // INADDR_NONE also equals the limited broadcast address, so that one is refused as invalid too.
  if (a == INADDR_NONE) {
    std::wstring w = plat::Utf8ToWide(address ? address : "");
    IOCP_LOG_SHOW(Error, L"CIOCP::ASendTo", L"错误：无效的服务器地址[%s:%d].\n", w.c_str(),
                  static_cast<int>(static_cast<uint16_t>(port)));
    return false;
  }
  _PER_UDP_IO_CONTEXT* io = udp->GetIoContext();
  if (!io) return false;
  io->m_PeerAddr = sockaddr_in();
  io->m_PeerAddr.sin_family = AF_INET;
  io->m_PeerAddr.sin_port = htons(static_cast<uint16_t>(port));
  io->m_PeerAddr.sin_addr.s_addr = a;
  if (length > 0 && data) memcpy(io->m_szBuffer, data, length);
  io->m_wsaBuf.len = static_cast<uint32_t>(length);
  io->m_OpType = IoOpSend;
  // Ownership of io passes on: a failed post returns it to the pool there, a successful one leaves
  // it to the IoOpSend branch above.
  return _PostUdpSend(io);
}

bool CIOCP::_PostUdpSend(_PER_UDP_IO_CONTEXT* io) {
  _PER_UDP_SOCKET_CONTEXT* udp = m_pUdpContext.load();
  if (!udp) return false;
  if (plat::PostSendTo(udp->m_Socket.load(), &io->m_wsaBuf, io->m_PeerAddr, &io->m_Overlapped) != 0) {
    int code = static_cast<int>(plat::GetLastSocketError());
    IOCP_LOG_SHOW(Error, L"CIOCP::_PostUdpSend", L"错误：通过UDP发送数据失败. 代码：%d-%s\n", code,
                  GetWSAErrorText(code).c_str());
    udp->m_IoPool.ReleaseUdp(io);
    return false;
  }
  return true;
}
