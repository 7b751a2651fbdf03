#include "platform/json/encode.h"
#include "logra/log.h"
