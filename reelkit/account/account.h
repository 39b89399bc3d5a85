// The account module: terms of use, the maker's server client, the privacy scrub and problem
// report, the pages that may be opened, the installation's identity, and the in-app feedback
// with its daily report. Each lives in its own header; this one gathers them for the routes.
#pragma once

#include "reelkit/account/beta_feedback.h"
#include "reelkit/account/feedback_sending.h"
#include "reelkit/account/installation.h"
#include "reelkit/account/maker_client.h"
#include "reelkit/account/pages.h"
#include "reelkit/account/platform_info.h"
#include "reelkit/account/scrub.h"
#include "reelkit/account/terms.h"
