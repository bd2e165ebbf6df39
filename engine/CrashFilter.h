// Exception filter of the engine's guarded threads.
#pragma once
#include <exception>

#include "engine/FaultDiag.h"

// Names the exception `ex` in `text` (capacity in wide characters; null for
// none) by its code, writes the next "Dump_Stack_%d.log" with the stack where
// it was raised, and returns 1 (EXCEPTION_EXECUTE_HANDLER). A FaultException
// gives its own code, any other C++ exception EXCEPTION_CPP.
// Call from the guard's catch block on the faulting thread:
//   catch (...) { wchar_t t[256]; CrashFilter(t, 256, std::current_exception()); }
int CrashFilter(wchar_t* text, int capacity, const std::exception_ptr& ex);

// The text for an exception code, with the code in lower-case hex, e.g.
// "存储保护异常，错误代码：c0000005\n".
std::wstring CrashText(DWORD code);
