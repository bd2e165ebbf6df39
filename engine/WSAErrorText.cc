/*
 * Looks up the message for a numeric socket or system error in two constant tables and returns it
 * as a wide string. GetWSAErrorText searches the fixed texts first and the system texts second,
 * and gives an empty string when neither has the code. The tables differ in form: each system text
 * ends with a carriage return and line feed, while no fixed text does, though a few of those carry
 * a trailing tab or a leading space. The tables are constant, so calls share no mutable state and
 * need no lock or order.
 */
#include "engine/WSAErrorText.h"

#include <cwchar>

namespace {

// One table row. Rows may stand in any order, since both searches are linear; 87 already comes
// before 64.
struct ErrorText {
  // No code is in both tables now. One added to both would show only its fixed text, and a
  // repeated row within a table would never be reached.
  int code;
  // Points at a string literal, which lives as long as the program, so a row owns nothing.
  const wchar_t* text;
};

// Fixed texts of the Windows Sockets codes the engine reports most.
const ErrorText kFixed[] = {
    {10004, L"WSAEINTR: The (blocking) call was canceled through WSACancelBlockingCall.\t"},
    {10014, L"WSAEFAULT: The buf parameter is not completely contained in a valid part of the user address space."},
    {10022, L"WSAEINVAL: The socket has not been bound with bind, or an unknown flag was specified, or MSG_OOB was "
            L"specified for a socket with SO_OOBINLINE enabled or (for byte stream sockets only) len was zero or "
            L"negative.\t"},
    {10035, L"WSAEWOULDBLOCK: The socket is marked as nonblocking and the receive operation would block."},
    {10036, L"WSAEINPROGRESS: A blocking Windows Sockets 1.1 call is in progress, or the service provider is still "
            L"processing a callback function."},
    {10038, L"WSAENOTSOCK: The descriptor s is not a socket."},
    {10045, L"WSAEOPNOTSUPP: MSG_OOB was specified, but the socket is not stream-style such as type SOCK_STREAM, OOB "
            L"data is not supported in the communication domain associated with this socket, or the socket is "
            L"unidirectional and supports only send operations."},
    {10050, L"WSAENETDOWN: The network subsystem has failed."},
    {10052, L" WSAENETRESET: The connection has been broken due to the keep-alive activity detecting a failure while "
            L"the operation was in progress."},
    {10053, L"WSAECONNABORTED: The virtual circuit was terminated due to a time-out or other failure. The application "
            L"should close the socket as it is no longer usable."},
    {10054, L"WSAECONNRESET: Connection dropped.."},
    {10057, L"WSAENOTCONN: The socket is not connected."},
    {10058, L"WSAESHUTDOWN: The socket has been shut down; it is not possible to receive on a socket after shutdown "
            L"has been invoked with how set to SD_RECEIVE or SD_BOTH."},
    {10060, L"WSAETIMEDOUT: The connection has been dropped because of a network failure or because the peer system "
            L"failed to respond."},
    {10093, L"WSANOTINITIALISED: A successful WSAStartup call must occur before using this function."},
};

// The system's texts of the other codes the engine meets, line end included.
const ErrorText kSystem[] = {
    {0, L"The operation completed successfully.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {64, L"The specified network name is no longer available.\r\n"},
    {121, L"The semaphore timeout period has expired.\r\n"},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, L"Overlapped I/O operation is in progress.\r\n"},
    {1225, L"The remote computer refused the network connection.\r\n"},
    {1229, L"An operation was attempted on a nonexistent network connection.\r\n"},
    {1236, L"The network connection was aborted by the local system.\r\n"},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {10024, L"Too many open sockets.\r\n"},
    {10037, L"An operation was attempted on a non-blocking socket that already had an operation in progress.\r\n"},
    {10039, L"A required address was omitted from an operation on a socket.\r\n"},
    {10040, L"A message sent on a datagram socket was larger than the internal message buffer or some other network "
            L"limit, or the buffer used to receive a datagram was smaller than the datagram itself.\r\n"},
    {10047, L"An address incompatible with the requested protocol was used.\r\n"},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {10049, L"The requested address is not valid in its context.\r\n"},
    {10051, L"A socket operation was attempted to an unreachable network.\r\n"},
    {10055, L"An operation on a socket could not be performed because the system lacked sufficient buffer space or "
            L"because a queue was full.\r\n"},
    {10056, L"A connect request was made on an already connected socket.\r\n"},
    {10061, L"No connection could be made because the target machine actively refused it.\r\n"},
    {10065, L"A socket operation was attempted to an unreachable host.\r\n"},
    {11001, L"No such host is known.\r\n"},
};

}  // namespace

// The caller gets its own copy, whitespace included, so code that adds a line end must allow for
// the one a system text already has. For example, 10054 matches in the first table and gives
// "WSAECONNRESET: Connection dropped.."; 10061 misses there and gives the refused-connection text
// from the second; 5 is in neither and gives an empty string.
std::wstring GetWSAErrorText(int code) {
  for (const ErrorText& e : kFixed)
    if (e.code == code) return e.text;
  // Reached only when no fixed text matched. Code 0 is listed here, so success has a text too and
  // does not come back empty.
  for (const ErrorText& e : kSystem)
    if (e.code == code) return e.text;
  return std::wstring();  // no text for this code
}
