// Paths and the application folder.
#pragma once
#include <string>

namespace plat {

// "\" separators of the ported code become "/".
std::string FixSeparators(std::string path);
std::wstring FixSeparators(std::wstring path);

// Folder of the running executable, ending in "/". The environment variable
// KV_APP_FOLDER, or SetAppFolder(), overrides it (tests).
std::string AppFolder();
std::wstring AppFolderW();
void SetAppFolder(const std::string& folder);  // "" restores the default

// Makes `path` and every missing parent folder. True if it exists afterwards.
bool MakeDirs(const std::string& path);
bool FileExists(const std::string& path);    // regular file
bool FolderExists(const std::string& path);  // directory

}  // namespace plat
