// The chat bots' pieces that the bot runtime plugs together: chat texts and guards, the
// session registry, the WeChat iLink driver, the login states, the Feishu registration,
// frames and events. Records and tables are the store's (store/bots.h).
#pragma once

#include "features/bots/chat.h"
#include "features/bots/chat_texts.h"
#include "features/bots/commands.h"
#include "features/bots/endpoints.h"
#include "features/bots/feishu_connection.h"
#include "features/bots/feishu_events.h"
#include "features/bots/feishu_frame.h"
#include "features/bots/feishu_frame_handling.h"
#include "features/bots/feishu_registration.h"
#include "features/bots/feishu_rest.h"
#include "features/bots/inbound.h"
#include "features/bots/login_state.h"
#include "features/bots/manager.h"
#include "features/bots/qr_login.h"
#include "features/bots/session_state.h"
#include "features/bots/wechat.h"
