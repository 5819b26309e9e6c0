/*
 * Rows of openimgscaled handles. Until scaled opening is part of the library
 * no handle is ever scaled, so a scaled read has nothing to deliver.
 */
#include "imgio_internal.h"

int imgscaledreadline(imghandle* handle, uint32_t* line8, uint16_t* line16)
{
    (void)handle;
    (void)line8;
    (void)line16;
    return 1;
}
