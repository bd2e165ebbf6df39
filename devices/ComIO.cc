/*
 * Talks to one serial port through a single descriptor. Every send goes through _Write, which
 * returns 0 just for a closed port, so a result of 1 doesn't prove that bytes left.
 * _ApplyLineSettings builds the line setup from the stored baud rate, on opening and when the rate
 * changes on an open port; a rate set while closed waits for the next OpenCom.
 */
#include "devices/ComIO.h"

#include <algorithm>
#include <string>

#include "devices/PelcoD.h"
#include "platform/Tick.h"

namespace {

constexpr int kClosed = -1;
constexpr int kMaxReply = 10;
constexpr uint32_t kPurgeAll =
    plat::kPurgeTxAbort | plat::kPurgeRxAbort | plat::kPurgeTxClear | plat::kPurgeRxClear;

// The clamp comes before the cast: -5 cast directly to uint32_t would be a sleep of 4294967291 ms,
// about 49 days.
void Wait(int delayMs) { plat::Sleep(static_cast<uint32_t>(std::max(delayMs, 0))); }

}  // namespace

CComIO::CComIO() : m_hCom(kClosed), m_nPort(0), m_dcb(), m_timeouts(), m_nBaudRate(9600) {
  m_timeouts.ReadIntervalTimeout = 0;
  m_timeouts.ReadTotalTimeoutMultiplier = 1;
  m_timeouts.ReadTotalTimeoutConstant = 1000;
  m_timeouts.WriteTotalTimeoutMultiplier = 1;
  m_timeouts.WriteTotalTimeoutConstant = 1000;
}

CComIO::CComIO(const CComIO& other)
    : m_hCom(plat::SerialDup(other.m_hCom)),
      m_nPort(other.m_nPort),
      m_dcb(other.m_dcb),
      m_timeouts(other.m_timeouts),
      m_nBaudRate(other.m_nBaudRate) {}

CComIO& CComIO::operator=(const CComIO& other) {
  // Without this test, self-assignment would close the descriptor and then try to duplicate it.
  if (this == &other) return *this;
  CloseCom();
  m_hCom = plat::SerialDup(other.m_hCom);
  m_nPort = other.m_nPort;
  m_dcb = other.m_dcb;
  m_timeouts = other.m_timeouts;
  m_nBaudRate = other.m_nBaudRate;
  return *this;
}

CComIO::~CComIO() { CloseCom(); }

int CComIO::IsOpen() const { return m_hCom != kClosed ? 1 : 0; }

int CComIO::OpenCom(int port) {
  if (port < 0) return 0;
  CloseCom();
  std::string name = plat::SerialComName(port);
  int fd = plat::SerialOpen(name.c_str());
  // m_hCom is already -1 here, so a failure needs no cleanup; m_nPort keeps the earlier number.
  if (fd < 0) return 0;
  m_hCom = fd;
  m_nPort = port;
  // Works on m_hCom, so it must follow the assignment above.
  _ApplyLineSettings();
  // The event mask and the driver queue sizes have no termios counterpart.
  plat::SerialPurge(m_hCom, kPurgeAll);
  return 1;
}

int CComIO::CloseCom() {
  if (m_hCom != kClosed) {
    plat::SerialClose(m_hCom);
    // Makes a second close, or the destructor, do nothing. A stale number could by then belong to
    // another open file.
    m_hCom = kClosed;
  }
  return 1;
}

void CComIO::SetBaudRate(int baud) {
  if (baud == m_nBaudRate) return;
  m_nBaudRate = baud;
  if (IsOpen()) _ApplyLineSettings();
}

void CComIO::_ApplyLineSettings() {
  plat::SerialState s{};
  // Starts from the port's present state, so fields not set below keep their values.
  plat::SerialGetState(m_hCom, &s);
  s.BaudRate = static_cast<uint32_t>(m_nBaudRate);
  s.ByteSize = 8;
  s.Parity = 0;
  s.StopBits = 0;
  s.fBinary = true;
  s.fOutxCtsFlow = false;
  s.fRtsOn = true;
  plat::SerialSetState(m_hCom, s);  // result not looked at
  m_dcb = s;
}

int CComIO::_Write(const unsigned char* data, int length) {
  if (m_hCom == kClosed) return 0;
  uint32_t errors = 0;
  // After a line error, output still waiting is dropped before the new bytes are written.
  if (plat::SerialClearError(m_hCom, &errors, nullptr) && errors != 0)
    plat::SerialPurge(m_hCom, plat::kPurgeTxAbort | plat::kPurgeTxClear);
  if (data != nullptr && length > 0) {
    // A 7-byte frame gets 7 * 1 + 1000 = 1007 ms.
    uint32_t timeout = m_timeouts.WriteTotalTimeoutMultiplier * static_cast<uint32_t>(length) +
                       m_timeouts.WriteTotalTimeoutConstant;
    plat::SerialWrite(m_hCom, data, static_cast<size_t>(length), timeout);
  }
  return 1;
}

int CComIO::SendComCmd(const unsigned char* data, int length) { return _Write(data, length); }

int CComIO::SendComCmd(const unsigned char* data, int length, unsigned char* reply, int replyLength) {
  if (_Write(data, length) == 0) return 0;
  if (reply == nullptr) return 1;
  uint32_t errors = 0;
  uint32_t queued = 0;
  if (!plat::SerialClearError(m_hCom, &errors, &queued)) return 1;
  if (errors != 0) {
    plat::SerialPurge(m_hCom, plat::kPurgeRxAbort | plat::kPurgeRxClear);
    return 1;
  }
  // 25 bytes queued with replyLength 4 reads 4; a replyLength of 0 or less reads nothing. The
  // caller isn't told the count. The inner minimum is unsigned, so a huge count can't turn
  // negative in the cast.
  int n = std::min({static_cast<int>(std::min<uint32_t>(queued, kMaxReply)), kMaxReply, replyLength});
  if (n > 0) plat::SerialRead(m_hCom, reply, static_cast<size_t>(n));
  return 1;
}

int CComIO::SendIRComCmd(const unsigned char* data, int length, int delayMs) {
  if (_Write(data, length) == 0) return 0;
  Wait(delayMs);
  return _Write(pelco::kIrLensStop, sizeof pelco::kIrLensStop);
}

int CComIO::SendCCDComCmd(const unsigned char* data, int length, int delayMs) {
  if (_Write(data, length) == 0) return 0;
  Wait(delayMs);
  int r = 0;
  for (int i = 0; i < 3; ++i) r = _Write(pelco::kLensStop.b, pelco::kFrameSize);
  return r;
}

// Reads kFrameSize bytes, so frame must point to a whole frame.
int CComIO::_SendTwice(const unsigned char* frame, int delayMs) {
  if (_Write(frame, pelco::kFrameSize) == 0) return 0;
  Wait(delayMs);
  return _Write(frame, pelco::kFrameSize);
}

int CComIO::SendCCD_Zoom_Wide(int delayMs) { return _SendTwice(pelco::kLensZoomWide.b, delayMs); }
int CComIO::SendCCD_Zoom_Tele(int delayMs) { return _SendTwice(pelco::kLensZoomTele.b, delayMs); }
int CComIO::SendCCDPresetSave(int delayMs) { return _SendTwice(pelco::kLensPresetSave.b, delayMs); }
int CComIO::SendCCDPresetExec(int delayMs) { return _SendTwice(pelco::kLensPresetGo.b, delayMs); }
