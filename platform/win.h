// The Windows platform as this program sees it: Win32 base services, COM and
// OLE Automation, the registry and the other services the toolkit calls.
#pragma once

#include "platform/win/types.h"
#include "platform/win/errors.h"
#include "platform/com/types.h"
