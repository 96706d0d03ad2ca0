// stub
#include "ovpod_internal.h"
