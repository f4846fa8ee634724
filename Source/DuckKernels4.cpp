#define DUCK_KERNEL_LANES 4
#include "DuckKernelBody.h"

const DuckKernels::Set DuckKernels::lanes4 = kernelSet;
