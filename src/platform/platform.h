// The whole Win32-style platform layer.
#pragma once

#include "platform/wintypes.h"
#include "platform/winbase.h"
#include "platform/winfile.h"
#include "platform/winthread.h"
#include "platform/wstring16.h"
#include "platform/listentry.h"
