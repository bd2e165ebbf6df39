// Process attach and detach of the service library.
#include "service/LibraryLife.h"

#include "devices/CaptureHealth.h"
#include "devices/PTZControl.h"
#include "engine/FaultDiag.h"
#include "engine/PacketHooks.h"
#include "imaging/PTZCorrect.h"
#include "kvtool/FFmpegH264.h"
#include "messages/RQPTZCtrlModel.h"
#include "service/CNetService.h"
#include "service/Maintenance.h"
#include "service/NetExports.h"
#include "service/PacketDispatch.h"

namespace {

void SendCorrectionModel(int channel, RQPTZCtrlModel& model) {
  if (CNetService* svc = CNetService::GetInstance()) svc->SendOnChannel(channel, &model);
}

void StopCorrectionHead(int channel) { PTZStop(channel); }

const PTZCorrectRoad kNetworkRoad{SendCorrectionModel, StopCorrectionHead};

const CNetService::Handlers kServiceHandlers{OnIocpNotify, OnIocpRecvPacket, OnIoSendDone, OnIoError,
                                             OnEngineTick, OnUdpData, OnTaskUpdate};

}  // namespace

void KvServiceAttach() {
  qiv::InstallMemoryHandler();
  // Sockets need no start-up here.
  CFFmpeg_H264::LoadFFmpegLib();
  MakeServiceFolders();
  CNetService::SetHandlers(&kServiceHandlers);
  SetPTZCorrectRoad(&kNetworkRoad);
}

const CNetService::Handlers& ServiceHandlers() { return kServiceHandlers; }

// Attach makes no pan-tilt or network objects itself, so this must also work when nothing was used
// in between.
void KvServiceDetach() {
  // Pan-tilt correction tasks end here, before the head and the network
  // service go: they steer the head and read the channels.
  EndAllPTZCorrect();

  CPTZControl::FreeInstance();
  FreeUsbIrChannel();
  FreeCcdMonitor();
  CNetService::FreeInstance();
  PacketHooks::Free();
  CFFmpeg_H264::FreeFFmpegLib();
}
