// Instantiates the shared kernel body at eight lanes, published as lanes8.
#define DUCK_KERNEL_LANES 8
#define DUCK_KERNEL_NAME "eight lanes (AVX2)"
#include "DuckKernelBody.h"

const DuckKernels::Set DuckKernels::lanes8 = kernelSet;
