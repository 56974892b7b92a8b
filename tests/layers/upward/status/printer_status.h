#pragma once
#include "printing/records.h"
