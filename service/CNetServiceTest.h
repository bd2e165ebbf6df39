// Test seams of the network service's channel pictures. Not for production
// callers.
#pragma once
#include <cstddef>

class CNetService;
struct ChannelRGBBuffer;

class CNetServiceTest {
 public:
  // Records listed (bound or waiting for release).
  static size_t BufferListSize(CNetService& svc);
  // The channel's record, null when none. Read it only while the binding
  // cannot change.
  static const ChannelRGBBuffer* BufferOfChannel(CNetService& svc, int channel);
};
