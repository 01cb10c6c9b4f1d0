# zr_cli11: the command-line parser of brivet, brivet-sim and brivet-demo.
# CLI11 is header-only (Debian's libcli11-dev). Cross builds cannot search
# /usr/include as a whole, so they see only its CLI folder, through a link in
# the build tree.
find_package(CLI11 CONFIG QUIET)
if(CLI11_FOUND AND NOT CMAKE_CROSSCOMPILING)
  add_library(zr_cli11 INTERFACE)
  target_link_libraries(zr_cli11 INTERFACE CLI11::CLI11)
else()
  find_path(ZR_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZR_CLI11_DIR)
    message(FATAL_ERROR "CLI11 not found: install libcli11-dev (scripts/deps.sh)")
  endif()
  set(ZR_CLI11_LINK_DIR ${PROJECT_BINARY_DIR}/cli11-include)
  file(MAKE_DIRECTORY ${ZR_CLI11_LINK_DIR})
  if(NOT EXISTS ${ZR_CLI11_LINK_DIR}/CLI)
    file(CREATE_LINK ${ZR_CLI11_DIR}/CLI ${ZR_CLI11_LINK_DIR}/CLI SYMBOLIC)
  endif()
  add_library(zr_cli11 INTERFACE)
  target_include_directories(zr_cli11 SYSTEM INTERFACE ${ZR_CLI11_LINK_DIR})
endif()

