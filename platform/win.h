// The Windows platform as this program sees it: Win32 base services, COM and
// OLE Automation, the registry and the other services the toolkit calls.
#pragma once

#include "platform/win/types.h"
#include "platform/win/errors.h"
#include "platform/win/handle.h"
#include "platform/win/sync.h"
#include "platform/win/time.h"
#include "platform/win/text.h"
#include "platform/win/format.h"
#include "platform/win/file.h"
#include "platform/win/system.h"
#include "platform/win/registry.h"
#include "platform/win/global.h"
#include "platform/win/crypt.h"
#include "platform/win/wnet.h"
#include "platform/win/message.h"
#include "platform/com/types.h"
#include "platform/com/com.h"
#include "platform/com/enum.h"
#include "platform/com/oleauto.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
