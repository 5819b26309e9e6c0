// The resolution list every page shares.
#include "KxControlRecords.h"

const int kx_resolution_factors[KX_RESOLUTION_ITEMS] = {1, 2, 3, 4, 6, 8, 12, 16, 32};

int kx_proxy_factor(int value) {
    return value >= 0 && value < KX_RESOLUTION_ITEMS ? kx_resolution_factors[value] : 1;
}
