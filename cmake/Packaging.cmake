# Release packages made by CPack from an installed tree.
#
#   Linux (native build): zrbrivet-<version>-Linux-<cpu>.tar.gz with the library,
#   its headers, the CMake package and the pkg-config file, the pass-thru library
#   libj2534d.so with its header, and the tools (brivet-sim, brivet-demo and, when
#   it is built, brivet).
#
#   Both carry the Wireshark dissector, share/zrbrivet/wireshark/brivet.lua.
#
#   Windows (win64 build): zrbrivet-<version>-win64.zip with zrbrivet.dll and its
#   import library, the headers and the CMake package, DravikConfig64.exe and
#   j2534d64.dll, the tools brivet.exe and brivet-sim.exe, and the 32-bit files of the win32 build, DravikConfig.exe,
#   Kestrune.exe and j2534d32.dll. Those three are taken from the folder that
#   ZR_WIN32_BUILD_DIR names (scripts/package.sh sets it); without it the zip holds
#   the 64-bit files only.
#
# scripts/package.sh builds both and runs cpack; `cpack --config CPackConfig.cmake`
# in a build folder makes that build's package alone.

# Packaging only needs what it installs, not every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(zr_package_contents)

if(WIN32)
  if(TARGET Kestrune AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The remover is a 32-bit program: it ships from the win32 build.
    install(TARGETS Kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    add_dependencies(zr_package_contents Kestrune)
  endif()
  foreach(program DravikConfig64 DravikConfig)
    if(TARGET ${program})
      add_dependencies(zr_package_contents ${program})
    endif()
  endforeach()
  # The tools for the bench, beside the DLL that they load.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    foreach(tool brivet-sim brivet)
      if(TARGET ${tool})
        install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
        add_dependencies(zr_package_contents ${tool})
      endif()
    endforeach()
  endif()
  set(ZR_WIN32_BUILD_DIR "" CACHE PATH "Build folder of the win32 preset whose 32-bit programs go into the zip")
  if(ZR_WIN32_BUILD_DIR AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    # Checked when the package is made, so that the 64-bit build configures on its own.
    install(CODE "foreach(f DravikConfig.exe Kestrune.exe j2534d32.dll)
        if(NOT EXISTS \"${ZR_WIN32_BUILD_DIR}/bin/\${f}\")
          message(FATAL_ERROR \"\${f} is missing from ${ZR_WIN32_BUILD_DIR}/bin: build the win32 preset first\")
        endif()
      endforeach()")
    install(PROGRAMS ${ZR_WIN32_BUILD_DIR}/bin/DravikConfig.exe ${ZR_WIN32_BUILD_DIR}/bin/Kestrune.exe
      ${ZR_WIN32_BUILD_DIR}/bin/j2534d32.dll DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Stripped like the 64-bit files when the install strips (as cpack does).
    find_program(ZR_I686_STRIP i686-w64-mingw32-strip)
    if(ZR_I686_STRIP)
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
          foreach(f DravikConfig.exe Kestrune.exe j2534d32.dll)
            execute_process(COMMAND \"${ZR_I686_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${f}\")
          endforeach()
        endif()")
    endif()
  endif()
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  # The tools, beside the library: they find it through their run path.
  foreach(tool brivet-sim brivet-demo brivet)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
      add_dependencies(zr_package_contents ${tool})
    endif()
  endforeach()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
add_dependencies(zr_package_contents zrbrivet j2534d)
# The Wireshark dissector of the protocol (docs/wireshark.md says where it goes).
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/brivet.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/zrbrivet/wireshark)
# The documentation, which the tools' --help names (brivet-cli.md), and the example
# files (the simulator's device description): share/doc/zrbrivet/ and its examples/.
file(GLOB ZR_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ZR_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/simulator/examples/ecu.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME zrbrivet)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brivet protocol client library, device tools and Windows utilities")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_VERBATIM_VARIABLES ON)
# Debugging information stays in the build folders, not in the release.
set(CPACK_STRIP_FILES ON)
include(CPack)

# The optional programs this tree installs, for the archive contents check.
set(ZR_PACKAGED_OPTIONAL "")
foreach(tool brivet)
  if(TARGET ${tool})
    string(APPEND ZR_PACKAGED_OPTIONAL "${tool}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaged-optional.txt "${ZR_PACKAGED_OPTIONAL}")
