// Compiles the eight-lane kernel body again, published as lanes8Avx512.
#define DUCK_KERNEL_LANES 8
#define DUCK_KERNEL_NAME "eight lanes (AVX-512)"
#include "DuckKernelBody.h"

const DuckKernels::Set DuckKernels::lanes8Avx512 = kernelSet;
