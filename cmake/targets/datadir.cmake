# The data-folder rule alone, so the desktop shell shares it with the agent without the rest.
rk_library(datadir DIR reelkit/datadir)
rk_test(datadir DEPS rk_datadir)
