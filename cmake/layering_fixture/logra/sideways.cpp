#include "fileway/handler.h"
