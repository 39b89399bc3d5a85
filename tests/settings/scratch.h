#pragma once
#include "tests/support/support.h"
