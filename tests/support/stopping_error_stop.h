#pragma once
// Unit tests link this in place of the real error stop: a stop becomes an
// exception the test can look at, and the process lives on.

#include "errors.h"

struct RunStopped {
    int number;  // 0 for a normal end
    ErrorLocation location;
};
