#!/bin/sh
# Usage: check_exports.sh libKvService.so
set -e
LIB="$1"
syms="$(nm -D --defined-only "$LIB" | awk '$2 ~ /[TDBVWRGS]/ {print $3}')"
demangled="$(printf '%s\n' "$syms" | c++filt)"
fail=0
# Start-up and the network interface, then the other families.
for want in SetWorkMode IsSystemWork StartLog StopLog \
    NetStart NetStop NetSetListenPort NetGetListenPort NetSetUdpPort NetGetUdpPort NetDisableMsg \
    NetConnect NetDisconnect NetDisconnectAll NetSetConnParam NetGetConnParam NetRQDatabin \
    NetGetConnSerialNo NetSetRedirectParam BindChannelToConn \
    NetSend NetSockSend NetSendModel NetSockSendModel NetSendTo NetStartDispatch NetStopDispatch \
    NetSetFnNotiy NetSetFnRecvPacketCallBack NetSetFnRecvModelCallBack NetSetFnUdpDataCallBack \
    NetTaskUpdate TASKUpdate NetSetIRFPS \
    NetIrAutoFocus NetIrFocusNear NetIrFocusFar NetIrShutter NetCCDFocusNear NetCCDFocusFar \
    NetCCDFocusReset NetCCDPresetSave NetCCDPresetExec NetCCDViewCorrect \
    PTZStop PTZSetPresetAddr PTZGotoPresetAddr PTZClearPresetAddr PTZUp PTZDown PTZLeft PTZRight \
    PTZReset PTZLeftUp PTZLeftDown PTZRightUp PTZRightDown \
    PTZCorrect EndPTZCorrect GetPTZCorrectState GetAreaPoint \
    AlarmPDF ConnectPic StitchPic OpenCtrlCom \
    StartCCD StopCCD CCDViewCorrect OnRecvAdData USBCreateChannel USBCloseChannel USBGetChannelInfo \
    USBGetDataBinPath USBExecAction USBSetFnRecvCCDYUV USBShowIR USBGetIRFPS USBGetCCDFPS; do
  printf '%s\n' "$syms" | grep -qx "$want" || { echo "missing export: $want"; fail=1; }
done
for cls in CComIO CPTZControl CStitch; do
  printf '%s\n' "$demangled" | grep -q "^$cls::" || { echo "missing class: $cls"; fail=1; }
done
# Nothing of the engine, the messages or the standard library leaks out.
leaks="$(printf '%s\n' "$demangled" | grep -Ev '^(Net|PTZ|USB|SetWorkMode|IsSystemWork|StartLog|StopLog|TASKUpdate|BindChannelToConn|OpenCtrlCom|StartCCD|StopCCD|CCDViewCorrect|OnRecvAdData|EndPTZCorrect|GetPTZCorrectState|GetAreaPoint|ConnectPic|StitchPic|AlarmPDF)' \
  | grep -Ev '^((vtable|typeinfo|typeinfo name) for )?(CComIO|CPTZControl|CStitch)' || true)"
if [ -n "$leaks" ]; then echo "unexpected exports:"; printf '%s\n' "$leaks" | head -20; fail=1; fi
# Never unmapped while a thread it started may still run.
readelf -d "$LIB" | grep -q NODELETE || { echo "library can be unmapped"; fail=1; }
[ $fail = 0 ] && echo "exports ok"
exit $fail
