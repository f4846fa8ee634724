#include "DuckEngine.h"

float DuckEngine::nextGain() noexcept
{
    return gain;
}
