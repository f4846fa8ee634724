// Instantiates the shared kernel body at four lanes, published as lanes4.
#define DUCK_KERNEL_LANES 4
#define DUCK_KERNEL_NAME "four lanes"
#include "DuckKernelBody.h"

const DuckKernels::Set DuckKernels::lanes4 = kernelSet;
