# The recorder and the microphone list run on PortAudio.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
target_link_libraries(quibbet_audio PRIVATE PkgConfig::PORTAUDIO)
