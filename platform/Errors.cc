/*
 * Translates errno values into Windows error codes, picks out the codes that mean a lost
 * connection, and holds a last-error value per thread. The translation only returns its result; a
 * caller that wants it reported passes it to SetLastSocketError, as CompletionPort::Create does.
 */
#include "platform/Errors.h"

#include <cerrno>

namespace plat {
namespace {
// Reading does not clear it, so the value tells something only right after a call that failed on
// the same thread.
thread_local uint32_t t_lastError = 0;
}  // namespace

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrSuccess;
    // The connection is gone: the codes the engine closes a link for.
    case ECONNRESET:
      return kErrWsaConnReset;
    // These fold into one code, so a timeout can no longer be told from an unreachable host
    // afterwards.
    case ECONNABORTED:
    case EPIPE:
    case ESHUTDOWN:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case ENETDOWN:
      return kErrWsaConnAborted;
    case ECONNREFUSED:
      return kErrWsaConnRefused;
    case ECANCELED:
      return kErrOperationAborted;
    // On Linux EWOULDBLOCK has the same value, so a second label for it would not compile.
    case EAGAIN:
      return kErrWsaWouldBlock;
    case EINPROGRESS:
      return kErrWsaInProgress;
    case EALREADY:
      return kErrWsaAlready;
    case EINTR:
      return kErrWsaInterrupted;
    case EBADF:
    case ENOTSOCK:
      return kErrWsaNotSock;
    case EFAULT:
      return kErrWsaFault;
    case EMFILE:
    case ENFILE:
      return kErrWsaMFile;
    case EDESTADDRREQ:
      return kErrWsaDestAddrReq;
    case EMSGSIZE:
      return kErrWsaMsgSize;
    case ENOPROTOOPT:
      return kErrWsaNoProtoOpt;
    case EOPNOTSUPP:
      return kErrWsaOpNotSupp;
    case EAFNOSUPPORT:
      return kErrWsaAfNoSupport;
    case EADDRINUSE:
      return kErrWsaAddrInUse;
    case EADDRNOTAVAIL:
      return kErrWsaAddrNotAvail;
    case ENOBUFS:
    case ENOMEM:
      return kErrWsaNoBufs;
    case EISCONN:
      return kErrWsaIsConn;
    case EACCES:
    case EPERM:
      return kErrWsaAccess;
    // Errors of files and devices keep their own codes.
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EROFS:
      return kErrWriteProtect;
    case EEXIST:
      return kErrFileExists;
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    case EFBIG:
      return kErrFileTooLarge;
    case EIO:
      return kErrIoDevice;
    // An unlisted errno, EINVAL included, never reads as success or as a closed connection.
    default:
      return kErrWsaInval;
  }
}

// Takes Windows codes, not errno values. ECANCELED, translated to kErrOperationAborted, counts as
// closed; ECONNREFUSED, translated to kErrWsaConnRefused, does not.
bool IsConnectionClosedError(uint32_t code) {
  switch (code) {
    case kErrNetnameDeleted:
    case kErrOperationAborted:
    case kErrConnectionAborted1236:
    case kErrWsaNetDown:
    case kErrWsaNetUnreach:
    case kErrWsaNetReset:
    case kErrWsaConnAborted:
    case kErrWsaConnReset:
    case kErrWsaNotConn:
    case kErrWsaShutdown:
    case kErrWsaTimedOut:
    case kErrWsaHostDown:
    case kErrWsaHostUnreach:
      return true;
    default:
      return false;
  }
}

uint32_t GetLastSocketError() { return t_lastError; }
void SetLastSocketError(uint32_t code) { t_lastError = code; }

}  // namespace plat
