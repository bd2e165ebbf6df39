// Fixed-width names the ported code uses. Sizes follow the wire and file
// formats (DWORD is 32 bits); anything that carries an address is pointer-sized.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int BOOL;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t HWND;  // stand-in window: a local endpoint id, 0 for none
typedef uintptr_t HDC;  // stand-in device context: a pixel surface id, 0 for none

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Symbols the shared libraries export.
#define KV_EXPORT __attribute__((visibility("default")))
// Plain exported functions of the service library.
#define KV_API extern "C" KV_EXPORT
