// Paths of the per-station store under the data folder.
#pragma once
#include <string>

// The data folder, ending in "/". Defaults to the application folder plus
// "Data/"; the service sets it at start-up.
void SetDataFolder(const std::wstring& folder);
std::wstring GetDataFolder();

// "<data folder><sn>/ServerInfo.dat", or "" when `sn` is not a plain folder
// name. Creates the station's folder.
std::wstring GetServerInfoPath(const std::wstring& sn);
// "<data folder><sn>/<sn>.bin", or "" likewise. Creates the folder.
std::wstring GetServerBinPath(const std::wstring& sn);
