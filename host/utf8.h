// The host reads UTF-8 checks through here; the check itself is the shared one.
#pragma once

#include "common/utf8.h"
