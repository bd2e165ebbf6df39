// Log lines of the engine: "%s() line %d:" with the operation's tag, and the
// same text without the prefix to CIOCP::_ShowMessage for shown texts.
#pragma once
#include "kvtool/CLogger.h"

#define IOCP_LOG(LEVEL, TAG, FMT, ...) \
  CLogger::LEVEL(L"%s() line %d:" FMT, TAG, __LINE__, ##__VA_ARGS__)

#define IOCP_LOG_SHOW(LEVEL, TAG, FMT, ...)   \
  do {                                        \
    IOCP_LOG(LEVEL, TAG, FMT, ##__VA_ARGS__); \
    _ShowMessage(FMT, ##__VA_ARGS__);         \
  } while (0)

// Pointer as a whole hexadecimal number for "%llx".
#define IOCP_PTR(P) static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(P))
