#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"
