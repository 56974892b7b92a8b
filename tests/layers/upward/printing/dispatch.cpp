#include "status/printer_status.h"
