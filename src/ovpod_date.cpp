// stub
#include "ovpod_internal.h"
int64_t ovpod_parse_date(const char *) { return -1; }
int64_t ovpod_parse_duration(const char *) { return -1; }
