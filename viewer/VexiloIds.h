// Identifiers of the viewer control module: the same in the type library,
// the registration and the code.
#pragma once
#include "platform/Com.h"

// {5E0B7C21-93A4-4C6F-8D12-3F6A1B2C4D01}
constexpr CLSID CLSID_Vexilo = {0x5E0B7C21, 0x93A4, 0x4C6F, {0x8D, 0x12, 0x3F, 0x6A, 0x1B, 0x2C, 0x4D, 0x01}};
// {5E0B7C22-93A4-4C6F-8D12-3F6A1B2C4D01}
constexpr CLSID CLSID_VexiloPropPage = {0x5E0B7C22, 0x93A4, 0x4C6F,
                                        {0x8D, 0x12, 0x3F, 0x6A, 0x1B, 0x2C, 0x4D, 0x01}};
// {5E0B7C23-93A4-4C6F-8D12-3F6A1B2C4D01}
constexpr IID DIID__DVexilo = {0x5E0B7C23, 0x93A4, 0x4C6F, {0x8D, 0x12, 0x3F, 0x6A, 0x1B, 0x2C, 0x4D, 0x01}};
// {5E0B7C24-93A4-4C6F-8D12-3F6A1B2C4D01}
constexpr IID DIID__DVexiloEvents = {0x5E0B7C24, 0x93A4, 0x4C6F,
                                     {0x8D, 0x12, 0x3F, 0x6A, 0x1B, 0x2C, 0x4D, 0x01}};
// {5E0B7C20-93A4-4C6F-8D12-3F6A1B2C4D01}
constexpr GUID LIBID_VexiloLib = {0x5E0B7C20, 0x93A4, 0x4C6F, {0x8D, 0x12, 0x3F, 0x6A, 0x1B, 0x2C, 0x4D, 0x01}};

constexpr uint16_t kVexiloLibMajor = 1;
constexpr uint16_t kVexiloLibMinor = 0;
constexpr const wchar_t* kVexiloProgId = L"VEXILO.VexiloCtrl.1";
constexpr const wchar_t* kVexiloPageProgId = L"VEXILO.VexiloPropPage.1";
// OLEMISC_SETCLIENTSITEFIRST | ACTIVATEWHENVISIBLE | INSIDEOUT | CANTLINKINSIDE | RECOMPOSEONRESIZE
constexpr DWORD kVexiloMiscStatus = 0x20191;

// Resources of the module.
constexpr int IDS_VEXILO = 1;
constexpr int IDS_VEXILO_PPG = 2;
constexpr int IDS_VEXILO_PPG_CAPTION = 200;
constexpr int IDB_VEXILO = 1;
constexpr int IDD_PROPPAGE_VEXILO = 200;
constexpr int IDR_TYPELIB = 1;

// String resource `id`; "" for an unknown one.
const wchar_t* VexiloLoadString(int id);
