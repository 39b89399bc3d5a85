# Speech recognition: the engine plan and the speech model catalogue.
rk_library(speech DIR reelkit/speech DEPS rk_models rk_settings rk_host rk_util)
rk_test(speech DEPS rk_speech)
