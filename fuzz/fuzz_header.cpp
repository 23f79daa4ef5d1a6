// Header parsing over arbitrary bytes.

#include "fuzzchecks.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    abortOnFailure(checkHeaderInput(fuzzInput(data, size)));
    return 0;
}
