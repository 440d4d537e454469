# Regular expressions (PCRE2, 8-bit code units) and Unicode tables (ICU) for the text library.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(quibbet_text PUBLIC PkgConfig::PCRE2 PkgConfig::ICU_UC)

# Simplified-to-Traditional Chinese (OpenCC; its data files come with Debian's opencc package).
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
target_link_libraries(quibbet_text PUBLIC PkgConfig::OPENCC)

# The language of a transcript from its words (Compact Language Detector 2: Debian's libcld2-dev, and
# for Windows a static build of Debian's source by scripts/windows/setup.sh; it ships no pkg-config file).
find_path(CLD2_INCLUDE cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY cld2 REQUIRED)
target_include_directories(quibbet_text SYSTEM PRIVATE "${CLD2_INCLUDE}")
target_link_libraries(quibbet_text PUBLIC "${CLD2_LIBRARY}")
