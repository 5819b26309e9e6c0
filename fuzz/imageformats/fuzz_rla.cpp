// libFuzzer target for the rla reader.
#include "fuzz_driver_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzdrv::init("rla");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzdrv::run(data, size);
}
