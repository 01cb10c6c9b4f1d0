# Shared compiler settings: warnings for everything we build, errors in CI.
add_library(zr_warnings INTERFACE)
target_compile_options(zr_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
if(ZR_WERROR)
  target_compile_options(zr_warnings INTERFACE -Werror)
endif()
# GCC 12 at -O3 warns of overlapping copies inside libstdc++'s own
# "text" + std::string (a known false positive, gone in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zr_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(WIN32)
  # Windows programs carry their C and C++ run times inside: nothing has to sit beside them.
  add_link_options(-static-libgcc -static-libstdc++ -static)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()
