/*
 * Turns a caught C++ exception into an error code, a readable message and a stack dump, for use
 * inside a catch block. CrashFilter gets the code by rethrowing the exception, looks up the
 * matching format text, copies the message into the caller's buffer and then writes the dump. C++
 * exceptions on the way are swallowed, so the guard still gets its 1.
 */
#include "engine/CrashFilter.h"

#include <cwchar>

namespace {

const wchar_t* TextFormat(DWORD code) {
  switch (code) {
    case EXCEPTION_DATATYPE_MISALIGNMENT: return L"数据类型未对齐异常，错误代码：%x\n";
    case EXCEPTION_BREAKPOINT: return L"中断异常，错误代码：%x\n";
    case EXCEPTION_SINGLE_STEP: return L"单步中断异常，错误代码：%x\n";
    case EXCEPTION_ACCESS_VIOLATION: return L"存储保护异常，错误代码：%x\n";
    case EXCEPTION_IN_PAGE_ERROR: return L"页错误异常，错误代码：%x\n";
    case EXCEPTION_INVALID_HANDLE: return L"无效句病异常，错误代码：%x\n";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return L"非法指令异常，错误代码：%x\n";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return L"数组越界异常，错误代码：%x\n";
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW: return L"浮点数计算异常，错误代码：%x\n";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return L"被0除异常，错误代码：%x\n";
    case EXCEPTION_INT_OVERFLOW: return L"数据溢出异常，错误代码：%x\n";
    case EXCEPTION_STACK_OVERFLOW: return L"堆栈溢出异常，错误代码：%x\n";
    default: break;
  }
  // Bit 29 marks codes defined by an application, e.g. 0xE0000001; it is tested only after the
  // named codes have been ruled out.
  if (code & 0x20000000u) return L"用户自定义的软件异常，错误代码：%x\n";
  return L"其它异常，错误代码：%x\n";
}

DWORD CodeOf(const std::exception_ptr& ex) {
  if (!ex) return 0;
  try {
    std::rethrow_exception(ex);
  } catch (const qiv::FaultException& f) {
    return f.Code();
  } catch (...) {
  }
  return EXCEPTION_CPP;
}

}  // namespace

std::wstring CrashText(DWORD code) {
  wchar_t buf[96];
  int n = swprintf(buf, sizeof(buf) / sizeof(buf[0]), TextFormat(code), static_cast<unsigned>(code));
  // swprintf gives a negative count when the text does not fit, which becomes an empty string.
  return n < 0 ? std::wstring() : std::wstring(buf, static_cast<size_t>(n));
}

int CrashFilter(wchar_t* text, int capacity, const std::exception_ptr& ex) {
  try {
    DWORD code = CodeOf(ex);
    if (text && capacity > 0) {
      std::wstring t = CrashText(code);
      // Cuts a long text to leave room for the terminator: capacity 10 keeps 9 characters.
      size_t n = t.size() < static_cast<size_t>(capacity) ? t.size() : static_cast<size_t>(capacity) - 1;
      wmemcpy(text, t.data(), n);
      text[n] = L'\0';
    }
    qiv::CapturedStack stack;
    qiv::StackOfException(ex, &stack);
    qiv::WriteStackDump(&stack);
  } catch (...) {
  }
  return 1;
}
