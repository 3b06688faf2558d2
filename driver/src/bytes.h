// Little-endian fields of packets and records.
#pragma once
#include "kernel/ntddk.h"

// Shifts convert unsigned values to and from bytes, whatever the host's byte order or the
// pointer's alignment; callers guarantee the room.
inline void put_u16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

inline void put_u32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

inline ULONG get_u32(const UCHAR* p) {
  return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}
