#include "runtime/accesslog.h"

volatile int slogflg = 0;
volatile int elogflg = 0;
