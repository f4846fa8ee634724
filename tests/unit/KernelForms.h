#pragma once

// Runs a test body with the forms of the vector kernels this processor runs, narrowest first, and
// leaves the widest in use afterwards, also when the body stops at a failed assertion.

#include "DuckEngine.h"

namespace enginetest
{
namespace detail
{
template <typename Body>
void forFirstKernelForms (int count, Body&& body)
{
    struct RestoreWidest
    {
        ~RestoreWidest() { DuckKernels::useForm (DuckKernels::formCount() - 1); }
    } restore;

    for (int form = 0; form < count; ++form)
        body (DuckKernels::useForm (form).name);
}
} // namespace detail

// body (name) once per form.
template <typename Body>
void forEachKernelForm (Body&& body)
{
    detail::forFirstKernelForms (DuckKernels::formCount(), body);
}

// body (name) once per form but the widest, for tests whose other cases already run with it.
template <typename Body>
void forEachNarrowerKernelForm (Body&& body)
{
    detail::forFirstKernelForms (DuckKernels::formCount() - 1, body);
}
} // namespace enginetest
