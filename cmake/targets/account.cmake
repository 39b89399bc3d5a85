# Account and feedback: the terms state, the search log, verdicts and test searches.
rk_library(account DIR reelkit/account DEPS rk_repo rk_index rk_settings rk_util)
rk_test(account DEPS rk_account)
