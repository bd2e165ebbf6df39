// Test seam of the data callback: OnIocpDataRecv built with each kind of
// copy pieces, whichever this machine would pick. Not for production callers.
#pragma once

struct _PER_SOCKET_CONTEXT;

enum class RecvPieces { Narrow, Wide, Masked };

// Whether this machine runs code built for `pieces`.
bool RecvPiecesSupported(RecvPieces pieces);
// OnIocpDataRecv with `pieces`. REQUIRES: RecvPiecesSupported(pieces).
void OnIocpDataRecvWith(RecvPieces pieces, _PER_SOCKET_CONTEXT* conn, const char* data, int count);
