// Asks for the CCD picture stream (body: messages/RQH264FrameModel.h).
#pragma once
#include "messages/RQH264FrameModel.h"

class RQH264CCDFrameModel final : public RQH264FrameModel<qiv::MessageType::RQH264CCDFrameModel> {};
