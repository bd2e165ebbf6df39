// Module-wide state of the control module: its live objects, the links of
// its live controls and the notification callbacks it chains.
#pragma once
#include "platform/Com.h"
#include "service/NetExports.h"

class CVexiloCtrl;

// Counted by every control and property page from construction to
// destruction; DllCanUnloadNow answers S_OK only at zero.
void VexiloObjectCreated();
void VexiloObjectDestroyed();

// The window and connection of each live control, read by the service's
// notification callback on the engine's threads. Any thread.
void VexiloTrackControl(const CVexiloCtrl* ctrl, HWND wnd, int connId);
void VexiloUntrackControl(const CVexiloCtrl* ctrl);

// Installs the module's notification callback into the service (once per
// load): it posts kVexiloRelinkedMsg to the controls of a re-made link and
// passes every notification on to the host's callback.
void VexiloInstallNotify();

// The host's notification callback, passed every notification while the
// module is loaded. Exported as "VexiloSetFnNotify" for hosts.
extern "C" KV_EXPORT void VexiloSetFnNotify(NetNotifyFn fn);
