// The options probe and the end-marker check over arbitrary archives.

#include "fuzzchecks.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    abortOnFailure(checkProbeInput(fuzzInput(data, size)));
    return 0;
}
