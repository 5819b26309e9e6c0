// libFuzzer target for the rla reader.
#include "fuzz_driver_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzreader::init("rla");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzreader::run(data, size);
}
