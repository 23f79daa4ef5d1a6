// Both content decoders with arbitrary data, type, flag and password, against
// the streaming decoder fed in pieces of the input's choosing.

#include "fuzzchecks.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    abortOnFailure(checkDecodeInput(fuzzInput(data, size)));
    return 0;
}
