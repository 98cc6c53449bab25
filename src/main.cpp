#include "run.h"

// Arguments and environment are ignored: the list file says everything.
int main()
{
    run(variantProfile);
}
