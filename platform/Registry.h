// The registry stand-in: a readable store on disk. A key is a folder, a value
// a file "<name>.value" holding its UTF-8 text (the default value is named
// "(default)"). Key paths use "\" as on Windows, the hive first:
// L"HKEY_CLASSES_ROOT\\CLSID\\{...}\\InprocServer32".
//
// Every change takes an exclusive lock on "<root>/.lock" (flock), so other
// processes never see half a change; a value is written to a temporary file
// and renamed over the old one; a tree is renamed aside before it is removed.
// Reads take the lock shared. Thread and process safe.
#pragma once
#include <string>
#include <vector>

namespace plat {

// Root folder of the store: SetRegistryRoot(), else the environment variable
// KV_REGISTRY_ROOT, else "$XDG_CONFIG_HOME/kvstation/registry", else
// "$HOME/.config/kvstation/registry". Ends without "/".
std::string RegistryRoot();
void SetRegistryRoot(const std::string& folder);  // "" restores the default

// Creates the key and its missing parents. False when a part cannot be made
// (a file in the way, an empty or "." / ".." part).
bool RegCreateKey(const std::wstring& key);
// Creates the key if needed and writes the value atomically.
bool RegSetValue(const std::wstring& key, const std::wstring& name, const std::wstring& data);
// False when the key or the value does not exist.
bool RegQueryValue(const std::wstring& key, const std::wstring& name, std::wstring* data);
bool RegKeyExists(const std::wstring& key);
// Removes the key with every subkey and value. False when it did not exist
// or could not be removed.
bool RegDeleteTree(const std::wstring& key);
bool RegDeleteValue(const std::wstring& key, const std::wstring& name);
// Names of the subkeys, sorted.
std::vector<std::wstring> RegEnumKeys(const std::wstring& key);

}  // namespace plat
