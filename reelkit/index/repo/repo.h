// Data access for libraries, assets and jobs: the one module through which the rest of the agent
// reads and writes the index. A flat set of plain functions with no state of their own: each
// takes an open connection of the caller's unit of work first (Database::session), runs fixed
// SQL with bound values on it, and never commits, rolls back or closes it, so a function that
// runs several statements takes effect whole together with the caller's other writes. Database
// errors are never caught here. Thread-safe in the sense that matters: any number of threads may
// call them at once, each on its own connection.
//
// Later layers reach in through injected functions where the index needs them: the episode
// reader (fill_missing_shows) and the loop finder (has_loops).
#pragma once

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/faces.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/index/repo/shows.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/index/repo/vectors.h"
