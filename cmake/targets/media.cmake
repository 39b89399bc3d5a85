# Media reading: ffmpeg/ffprobe runner, probe, discovery, names, languages, subtitles,
# timecode, Broadcast WAV and iXML.
# iXML comes from recorders and is untrusted: expat is strict (well-formedness, encodings).
find_package(EXPAT REQUIRED)
rk_library(media DIR reelkit/media DEPS rk_settings rk_util ICU::uc EXPAT::EXPAT)
rk_test(media DEPS rk_media)
rk_bench(media SOURCES bench/media_bench.cpp DEPS rk_media)
