#include "kestlib/pubsub.h"
