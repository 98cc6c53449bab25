#pragma once
// What a step that should stop the run stopped it with.

#include <gtest/gtest.h>

#include "stopping_error_stop.h"

template <typename Step>
RunStopped stopOf(Step&& step)
{
    try {
        step();
    } catch (const RunStopped& stop) {
        return stop;
    }
    ADD_FAILURE() << "the step did not stop the run";
    return {-1, ErrorLocation{}};
}
