# Regular expressions (PCRE2, 8-bit code units) and Unicode tables (ICU) for the text library.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(quibbet_text PUBLIC PkgConfig::PCRE2 PkgConfig::ICU_UC)

# Simplified-to-Traditional Chinese (OpenCC; its data files come with Debian's opencc package).
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
target_link_libraries(quibbet_text PUBLIC PkgConfig::OPENCC)
