// A source of the run that reaches for the companions' part of the platform
// layer: built only by the test that expects it not to build.

#include "platform/companion_platform.h"

std::size_t processors()
{
    return platform::processorCount();
}
