# Characters and casts of shows: name words and the shows each file belongs to.
rk_library(people DIR reelkit/people DEPS rk_repo rk_index rk_util)
