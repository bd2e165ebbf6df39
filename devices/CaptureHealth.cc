// Until the capture sources exist, both read as inactive.
#include "devices/CaptureHealth.h"

CaptureSourceState CcdSourceState() { return {}; }
CaptureSourceState UsbIrSourceState() { return {}; }
void FreeUsbIrChannel() {}
void FreeCcdMonitor() {}
