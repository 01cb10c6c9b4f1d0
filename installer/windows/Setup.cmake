# The Windows setup, made with NSIS by the win64 build (installer/windows/make-setup.sh):
#   packages/zrbrivet-<version>-win64-setup.exe
# It packs the 64-bit programs of this build and the 32-bit ones of the win32 build
# (ZR_WIN32_BUILD_DIR), so it is made only when that folder holds them and makensis
# is installed (Debian's nsis package). scripts/package.sh copies it out with the
# other packages; the wine tests (tests/setup) install it.
find_program(ZR_MAKENSIS makensis)
set(ZR_SETUP_WIN32_FILES DravikConfig.exe j2534d32.dll Kestrune.exe)

# zr_add_setup(<target> <output> <Kestrune.exe>): a custom target (part of `all`)
# that makes the setup <output> with the remover given.
function(zr_add_setup target output remover)
  set(win32_files "")
  foreach(f IN LISTS ZR_SETUP_WIN32_FILES)
    list(APPEND win32_files ${ZR_WIN32_BUILD_DIR}/bin/${f})
  endforeach()
  file(GLOB docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  set(programs DravikConfig64 j2534d zrbrivet)
  if(TARGET brivet)
    list(APPEND programs brivet)
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/installer/windows)
  add_custom_command(OUTPUT ${output}
    COMMAND bash ${dir}/make-setup.sh ${output} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE_DIR:DravikConfig64> ${ZR_WIN32_BUILD_DIR}/bin ${remover} ${ZR_MAKENSIS}
    DEPENDS ${dir}/make-setup.sh ${dir}/zrbrivet.nsi ${dir}/legacy-packages.nsh
            ${PROJECT_SOURCE_DIR}/installer/licence.txt ${PROJECT_SOURCE_DIR}/README.md ${docs}
            ${PROJECT_SOURCE_DIR}/simulator/examples/ecu.conf
            ${programs} ${win32_files} ${remover}
    COMMENT "NSIS: ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  add_dependencies(${target} ${programs})
endfunction()

set(ZR_SETUP_ENABLED OFF)
if(ZR_MAKENSIS AND ZR_WIN32_BUILD_DIR AND TARGET DravikConfig64)
  set(missing "")
  foreach(f IN LISTS ZR_SETUP_WIN32_FILES)
    if(NOT EXISTS ${ZR_WIN32_BUILD_DIR}/bin/${f})
      list(APPEND missing ${f})
    endif()
  endforeach()
  if(missing)
    message(WARNING "No Windows setup: ${missing} missing from ${ZR_WIN32_BUILD_DIR}/bin (build the win32 preset first)")
  else()
    set(ZR_SETUP_ENABLED ON)
    set(ZR_SETUP_FILE ${CMAKE_BINARY_DIR}/packages/zrbrivet-${PROJECT_VERSION}-win64-setup.exe)
    zr_add_setup(zr_setup ${ZR_SETUP_FILE} ${ZR_WIN32_BUILD_DIR}/bin/Kestrune.exe)
  endif()
elseif(NOT ZR_MAKENSIS)
  message(STATUS "No Windows setup: makensis not found (Debian package nsis)")
endif()
