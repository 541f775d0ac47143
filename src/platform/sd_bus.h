// The sd-bus functions as this program has them: declared by libsystemd's header and defined
// in sd_bus_loader.cpp, which opens the library at the first call. A room that speaks D-Bus
// includes this header and links tw_platform.
#pragma once

#include <systemd/sd-bus.h>
