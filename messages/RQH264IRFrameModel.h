// Asks for the IR picture stream (body: messages/RQH264FrameModel.h).
#pragma once
#include "messages/RQH264FrameModel.h"

class RQH264IRFrameModel final : public RQH264FrameModel<qiv::MessageType::RQH264IRFrameModel> {};
