// Folder access of the stitching operations.
#pragma once
#include <string>
#include <vector>

bool StitchFolderExists(const std::wstring& folder);
// Full paths of the files of `folder`, in the order they are joined.
std::vector<std::wstring> StitchListFiles(const std::wstring& folder);
