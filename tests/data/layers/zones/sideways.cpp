// Zones and plot stand side by side: neither includes the other.
#include "plot/plot_render.h"
