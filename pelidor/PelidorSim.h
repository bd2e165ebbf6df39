// The simulated station: where its head points. The simulated USB IR camera
// shows the site (site/SiteScene.h) seen from there, and so does the
// synthetic CCD camera of the same process. Not part of the imaging
// library's interface; hosts with a simulated head set the source.
#pragma once
#include "platform/WinTypes.h"

// Fills the head's pan and tilt in head units (right and up positive).
// Called on the cameras' threads.
typedef void (*PelidorAimFn)(void* context, double* pan, double* tilt);

// The aim source from now on; null (the default) aims at pan 0, tilt 0.
// Returns once no call of the previous source is in progress, so its
// context may go then.
KV_API void PelidorSimSetAimSource(PelidorAimFn fn, void* context);
// Where the head points now.
KV_API void PelidorSimGetAim(double* pan, double* tilt);
