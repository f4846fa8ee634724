#define DUCK_KERNEL_LANES 8
#include "DuckKernelBody.h"

const DuckKernels::Set DuckKernels::lanes8 = kernelSet;
