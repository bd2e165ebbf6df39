// Texts of Windows Sockets and system error codes for the engine's messages.
#pragma once
#include <string>

// Text for `code`, used behind "代码：%d-". Codes the system names end with
// "\r\n" as the system gives them; an unknown code gives "Unknown error %d.".
std::wstring GetWSAErrorText(int code);
