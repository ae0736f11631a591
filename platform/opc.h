// The OPC interfaces: Common, Security, Data Access 1.0A/2.05/3.0 and Alarms
// and Events 1.10, with their ids, structures and result codes.
#pragma once

#include "platform/win.h"
#include "platform/opc/common.h"
#include "platform/opc/security.h"
#include "platform/opc/da.h"
#include "platform/opc/ae.h"
