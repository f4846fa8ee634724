#include "DuckEngine.h"
