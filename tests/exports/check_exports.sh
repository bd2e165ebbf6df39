#!/bin/sh
# Usage: check_exports.sh libKvService.so
set -e
LIB="$1"
syms="$(nm -D --defined-only "$LIB" | awk '$2 ~ /[TDBVWRGS]/ {print $3}')"
demangled="$(printf '%s\n' "$syms" | c++filt)"
fail=0
for want in AlarmPDF ConnectPic StitchPic OpenCtrlCom \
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
[ $fail = 0 ] && echo "exports ok"
exit $fail
