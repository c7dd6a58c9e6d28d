/*
 * Defines the one shared launcherState, zeroed without running a constructor.
 */
#include "common/launcher_state.h"

constinit LauncherState launcherState{};
