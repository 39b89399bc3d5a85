# Media reading: ffmpeg/ffprobe runner, probe, discovery, names, languages, subtitles,
# timecode, Broadcast WAV and iXML.
# iXML comes from recorders and is untrusted: expat is strict (well-formedness, encodings).
find_package(EXPAT REQUIRED)
rk_library(media DIR reelkit/media DEPS rk_settings rk_util ICU::uc EXPAT::EXPAT)
rk_test(media DEPS rk_media)
# A stand-in ffmpeg whose listings and cuts a test writes beforehand.
rk_test_program(fake_ffmpeg SOURCES tests/fakes/fake_ffmpeg.cpp)
add_dependencies(test_media fake_ffmpeg)
rk_bench(media SOURCES bench/media_bench.cpp DEPS rk_media)
