// Every message model.
#pragma once
#include "messages/IModel.h"
#include "messages/RQCCDRectModel.h"
#include "messages/RQDatabinModel.h"
#include "messages/RQH264CCDFrameModel.h"
#include "messages/RQH264IRFrameModel.h"
#include "messages/RQLensCtrlModel.h"
#include "messages/RQPTZCtrlModel.h"
#include "messages/RQRedirectModel.h"
#include "messages/RQServerModel.h"
#include "messages/RQSocketParamModel.h"
#include "messages/REDatabinModel.h"
#include "messages/REServerModel.h"
