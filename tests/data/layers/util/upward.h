#pragma once

// A layer that reaches up: the layering check must name this line.
#include "imaging/raster_component.h"
