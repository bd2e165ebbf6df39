// Serial ports over termios.
//
// Ports keep their Windows names ("COM3", "\\.\COM12"); a name is mapped to a
// device path by SerialDevicePath(). Every call here is thread safe in the
// sense that it touches only the descriptor it is given and, for the name
// map, a lock of its own; callers that share one descriptor serialise their
// calls themselves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Windows name of COM port `port`: "COM%d" for 0 to 9, "\\.\COM%d" from 10.
std::string SerialComName(int port);

// Port number named by "COM%d" or "\\.\COM%d" (no other text around it);
// -1 for anything else.
int SerialPortOfName(const char* name);

// Device path of COM port `port`, first match wins:
//   1. the path set by SetSerialDevicePath(port, ...);
//   2. the environment variable KV_COM<port> (e.g. KV_COM2=/dev/ttyUSB0);
//   3. /dev/ttyS<port-1> for port >= 1.
// Empty when none applies (port 0 or below without an override).
std::string SerialDevicePath(int port);

// Points `port` at `path` (a pseudo-terminal in tests); an empty path removes
// the override.
void SetSerialDevicePath(int port, const std::string& path);

// Line settings, in the terms of a Windows DCB.
struct SerialState {
  uint32_t BaudRate = 0;
  uint8_t ByteSize = 8;      // 5 to 8
  uint8_t Parity = 0;        // 0 none, 1 odd, 2 even
  uint8_t StopBits = 0;      // 0 one, 2 two
  bool fBinary = true;       // raw mode: no line editing, no translation
  bool fOutxCtsFlow = false; // hardware (RTS/CTS) output flow control
  bool fRtsOn = false;       // RTS line raised
};

// Time-outs, in the terms of a Windows COMMTIMEOUTS (milliseconds).
struct SerialTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};

// Purge flags, with the Windows values.
constexpr uint32_t kPurgeTxAbort = 0x1;
constexpr uint32_t kPurgeRxAbort = 0x2;
constexpr uint32_t kPurgeTxClear = 0x4;
constexpr uint32_t kPurgeRxClear = 0x8;

// Opens the device of the Windows port name `comName` for reading and
// writing: non-blocking, no controlling terminal, close-on-exec, taken
// exclusively (TIOCEXCL, which the system does not enforce against root).
// Returns the descriptor, or -1 with errno set (ENOENT for a name that maps
// to no device).
int SerialOpen(const char* comName);

// Gives up the exclusive use and closes `fd`. Nothing for fd < 0.
void SerialClose(int fd);

// A second descriptor of the same open port (close-on-exec); -1 on failure.
int SerialDup(int fd);

// Reads the driver's line state. False when `fd` is not a terminal.
bool SerialGetState(int fd, SerialState* state);

// Sets raw mode with the given speed, character size, parity, stop bits and
// flow control, receiver on, modem lines ignored (CLOCAL, so a line without
// carrier never blocks), reads returning at once; then raises or drops RTS.
// The RTS change may fail (a pseudo-terminal has no modem lines) and does not
// count. False when the terminal settings were refused or the speed is not
// one termios knows.
bool SerialSetState(int fd, const SerialState& state);

// Discards the output (kPurgeTxAbort/kPurgeTxClear) and/or input
// (kPurgeRxAbort/kPurgeRxClear) queues.
bool SerialPurge(int fd, uint32_t flags);

// Pending line errors and the number of received bytes waiting to be read.
// The raw mode set by SerialSetState has the driver drop characters with
// framing or parity errors, so *errors is always 0 on Linux. False when `fd`
// is not a terminal.
bool SerialClearError(int fd, uint32_t* errors, uint32_t* inQueue);

// Writes all `n` bytes, waiting for room as needed, but no longer than
// `timeoutMs` in all. Returns the number of bytes written (less than `n` on
// time-out or error).
size_t SerialWrite(int fd, const void* data, size_t n, uint32_t timeoutMs);

// Reads at most `n` bytes that have already arrived; never blocks. Returns
// the count read, 0 when nothing is waiting, -1 on error.
int SerialRead(int fd, void* buf, size_t n);

}  // namespace plat
