// The desktop application: shared state, the command table and dispatcher,
// the commands, preferences and start-up.
#pragma once

#include "app/command_table.h"
#include "app/commands.h"
#include "app/core.h"
#include "app/deep_link.h"
#include "app/dispatcher.h"
#include "app/event_sink.h"
#include "app/prefs.h"
