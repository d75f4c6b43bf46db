# BLAKE3 is built from the official C sources that Debian ships with librust-blake3-dev;
# the project keeps none of that source in its own tree.
file(GLOB QS_BLAKE3_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT QS_BLAKE3_CANDIDATES COMPARE NATURAL ORDER DESCENDING)
find_path(BLAKE3_SOURCE_DIR blake3.h PATHS ${QS_BLAKE3_CANDIDATES} NO_DEFAULT_PATH)
if(NOT BLAKE3_SOURCE_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (package librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${BLAKE3_SOURCE_DIR}/blake3.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c
  ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The assembly needs an explicit non-executable stack note to keep the linker quiet.
set_source_files_properties(
  ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S
  PROPERTIES COMPILE_OPTIONS "-Wa,--noexecstack")
