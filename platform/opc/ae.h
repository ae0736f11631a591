#pragma once

#include "platform/win.h"
