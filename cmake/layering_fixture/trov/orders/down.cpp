#include "trov/devices/device.h"
#include "kestlib/pubsub.h"
#include "platform/stack/stack.h"
