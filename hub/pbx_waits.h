// The threads on which hub work that waits for the PBX runs: the call-control
// messages, and the channel list asked for again within its window.
#pragma once

#include "core/job_pool.h"

JobPool& pbxWaits();
