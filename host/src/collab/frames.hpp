#pragma once
// The frame layer is shared with the AIS relay; the LAN relay's code and tests know it by this
// name too.
#include "lib/wsframe.hpp"
