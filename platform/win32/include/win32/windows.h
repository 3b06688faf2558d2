// The whole Win32 subset of the layer, for sources written against the
// platform's umbrella header.
#pragma once
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/types.h"
