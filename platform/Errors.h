// Windows-style error codes of the socket layer and their mapping from errno.
#pragma once
#include <cstdint>

namespace plat {

enum : uint32_t {
  kErrSuccess = 0,
  kErrFileNotFound = 2,              // ERROR_FILE_NOT_FOUND
  kErrPathNotFound = 3,              // ERROR_PATH_NOT_FOUND
  kErrWriteProtect = 19,             // ERROR_WRITE_PROTECT: read-only file system
  kErrNetnameDeleted = 64,           // ERROR_NETNAME_DELETED: connection gone
  kErrFileExists = 80,               // ERROR_FILE_EXISTS
  kErrDiskFull = 112,                // ERROR_DISK_FULL (also a full quota)
  kErrFileTooLarge = 223,            // ERROR_FILE_TOO_LARGE
  kErrIoDevice = 1117,               // ERROR_IO_DEVICE: the device failed
  kErrInvalidParameter = 87,         // ERROR_INVALID_PARAMETER
  kErrWaitTimeout = 258,             // WAIT_TIMEOUT (Dequeue time-out)
  kErrAbandonedWait = 735,           // ERROR_ABANDONED_WAIT_0 (port closed)
  kErrOperationAborted = 995,        // ERROR_OPERATION_ABORTED: cancelled / socket closed
  kErrIoPending = 997,               // ERROR_IO_PENDING
  kErrConnectionAborted1236 = 1236,  // ERROR_CONNECTION_ABORTED
  kErrWsaInterrupted = 10004,
  kErrWsaFault = 10014,
  kErrWsaInval = 10022,
  kErrWsaMFile = 10024,
  kErrWsaWouldBlock = 10035,
  kErrWsaInProgress = 10036,
  kErrWsaAlready = 10037,
  kErrWsaNotSock = 10038,
  kErrWsaDestAddrReq = 10039,
  kErrWsaMsgSize = 10040,
  kErrWsaNoProtoOpt = 10042,
  kErrWsaOpNotSupp = 10045,
  kErrWsaAfNoSupport = 10047,
  kErrWsaAddrInUse = 10048,
  kErrWsaAddrNotAvail = 10049,
  kErrWsaNetDown = 10050,
  kErrWsaNetUnreach = 10051,
  kErrWsaNetReset = 10052,
  kErrWsaConnAborted = 10053,
  kErrWsaConnReset = 10054,
  kErrWsaNoBufs = 10055,
  kErrWsaIsConn = 10056,
  kErrWsaNotConn = 10057,
  kErrWsaShutdown = 10058,
  kErrWsaTimedOut = 10060,
  kErrWsaConnRefused = 10061,
  kErrWsaHostDown = 10064,
  kErrWsaHostUnreach = 10065,
  kErrWsaAccess = 10013,
};

// Windows code for an errno value. Every errno that ends a TCP connection
// (ECONNRESET, EPIPE, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ECONNABORTED,
// ENOTCONN, ESHUTDOWN, ENETRESET, EHOSTDOWN, ENETDOWN) maps to a code for
// which IsConnectionClosedError() is true. Unknown values map to 10022.
// Thread safe.
uint32_t WinErrorFromErrno(int err);

// True for the codes that mean the connection is gone: 64, 995, 1236,
// 10050-10054, 10057, 10058, 10060, 10064, 10065.
bool IsConnectionClosedError(uint32_t code);

// Thread-local code of the last failed socket call of this thread
// (WSAGetLastError). Calls that succeed leave it unchanged.
uint32_t GetLastSocketError();
void SetLastSocketError(uint32_t code);

}  // namespace plat
