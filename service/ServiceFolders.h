// The service's folders under the application folder, found at attach.
#pragma once
#include <string>

// Longest folder path, without its terminator.
constexpr size_t kFolderPathChars = 259;

// Finds the update and data folders under the application folder; a path
// longer than kFolderPathChars is refused (left empty). The data folder
// becomes the station store's folder and the configuration store's base.
void MakeServiceFolders();

// The folder paths written at attach, ending in "/" ("" when refused).
std::wstring GetUpdateFolderPath();
std::wstring GetDataFolderPath();
