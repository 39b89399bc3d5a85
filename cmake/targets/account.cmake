# Account and feedback: terms of use, the maker's server client, the privacy scrub and problem
# reports, pages that may be opened, the search log, verdicts and test searches, and the in-app
# feedback with its daily report.
rk_library(account DIR reelkit/account
  DEPS rk_repo rk_index rk_models rk_host rk_settings rk_util)
rk_test(account DEPS rk_account PkgConfig::HTTPLIB)
