// Load and unload of the service library, as plain functions: the library's
// constructor and destructor run them, tests call them directly.
#pragma once
#include <string>

// Memory-depletion handler, codec library, the update and data folders
// under the application folder, the configuration store's base folder.
// A folder path longer than 259 characters is refused (left empty).
void KvServiceAttach();
// Frees the process-wide objects in their order: pan-tilt controller, USB IR
// channel record, CCD monitor, network service, packet hooks, codec library.
// Each step is skipped when its object was never made.
void KvServiceDetach();

// The folder paths written at attach, ending in "/" ("" when refused).
std::wstring GetUpdateFolderPath();
std::wstring GetDataFolderPath();

// Longest folder path, without its terminator.
constexpr size_t kFolderPathChars = 259;
