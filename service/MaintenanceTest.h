// Test seams of the maintenance commands. Not for production callers.
#pragma once
#include <cstdint>
#include <string>

// The station's own address text in place of the host's ("" restores it).
void SetStationAddressForTest(const std::string& address);
// Replaces the pauses of the swap and the service-window search (null
// restores plat::Sleep).
void SetMaintenanceSleepForTest(void (*sleep)(uint32_t ms));
// Replaces the file moves of the service swap (null restores
// plat::MoveFile).
void SetSwapMoveForTest(bool (*move)(const std::string& from, const std::string& to, bool replace));
// The process name that the swap ends in place of "QIV Service.exe" (""
// restores it), so that parallel test runs end only their own stub.
void SetServiceProcessNameForTest(const std::wstring& name);
// Runs after the offer has listed its folder and before it reads the files
// (null removes it).
void SetOfferListedHookForTest(void (*hook)(const std::wstring& folder));
