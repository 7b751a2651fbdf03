#include "trov/orders/order.h"
