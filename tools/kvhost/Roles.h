// The roles of the sample host. Each takes argv from the word after its
// name and returns the process's exit code.
#pragma once

namespace kvhost {

int RunStation(int argc, char** argv, int first);
int RunRelay(int argc, char** argv, int first);
int RunViewer(int argc, char** argv, int first);
int RunDemo(int argc, char** argv, int first);

extern const char kStationUsage[];
extern const char kRelayUsage[];
extern const char kViewerUsage[];
extern const char kDemoUsage[];

// Set by the demo for the roles it starts: each ends with its parent.
constexpr char kWithParentEnv[] = "KVHOST_WITH_PARENT";

}  // namespace kvhost
