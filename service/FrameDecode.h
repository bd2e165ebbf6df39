// Decoding of the sections of a received frame packet into the display
// channels bound to the receiving connection.
#pragma once
#include <cstdint>

class CNetService;
struct _PER_SOCKET_CONTEXT;
struct PacketHeader;

// Raw IR frames are expanded into a buffer of this size: {u32 sender tick,
// u32 value, expanded bytes}.
constexpr int kRawIrExpandSize = 221312;
// Largest number of views in a multi-view section.
constexpr int kMaxMultiViews = 5;

// Decodes one section (`section` points at its type byte, its 4 leading
// bytes included; `length` bytes lie behind it) with the codecs of the
// connection's hub set and hands each picture to the connection's channels
// of the matching FrameKind, in ascending channel order, stamped with the
// sender's tick. Types 2, 7, 8 and 9; every other type is ignored.
//
// An H.264 section (7, 8, 9) whose bytes equal the last input of that
// decoder is not decoded again, and a section is delivered only when its
// decoder gave a picture. Sizes and offsets are checked in 64 bits against
// the decoder's output and the view buffer.
//
// Runs on the connection's receiving thread, one section at a time per
// connection. Takes the service lock inside the channel lookups and the
// set's view lock while the CCD view of a multi-view picture is cut out.
void DecodeFrameSection(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const PacketHeader* header,
                        uint8_t type, const uint8_t* section, int length);
