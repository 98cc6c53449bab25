#pragma once
// The clock's readings and a failing call, for one test in the unit-test
// process; both are gone again when it ends.

#include <cstdlib>

#include "platform_test_hooks.h"

// The system's codes for "too many open files" (error 67) and a failed
// read (72).
#ifdef _WIN32
#define TOO_MANY_FILES "4"
#define READ_FAULT "30"
#else
#define TOO_MANY_FILES "24"
#define READ_FAULT "5"
#endif

inline void setTestVariable(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

class ScriptedPlatform {
public:
    explicit ScriptedPlatform(const char* ticks, const char* fault = "")
    {
        setTestVariable("ROTATION_TEST_TICKS", ticks);
        setTestVariable("ROTATION_TEST_FAULT", fault);
        testhooks::resetTestHooks();
    }
    ~ScriptedPlatform()
    {
        setTestVariable("ROTATION_TEST_TICKS", "");
        setTestVariable("ROTATION_TEST_FAULT", "");
        testhooks::resetTestHooks();
    }
    ScriptedPlatform(const ScriptedPlatform&) = delete;
    ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;
};
