# Media reading: ffmpeg/ffprobe runner, probe, discovery, names, languages, subtitles,
# timecode, Broadcast WAV and iXML.
rk_library(media DIR reelkit/media DEPS rk_util ICU::uc PkgConfig::PUGIXML)
rk_test(media DEPS rk_media)
rk_bench(media SOURCES bench/media_bench.cpp DEPS rk_media)
