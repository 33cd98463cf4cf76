// The presence monitor the program uses: plugwatch's, over the device listing it is given.
#pragma once

#include "window/presence_monitor.h"
#include "window/services/plugwatch.h"

namespace gui {

// plugwatch's monitor over `probe` (the program's is the device listing start-up gives).
PresenceFactory plugwatch_presence_factory(plugwatch::Probe probe);

}  // namespace gui
