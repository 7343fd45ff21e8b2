# What `cmake --install` puts where, and the packages cpack makes of it:
#   Linux    the tool and its man page (component tool, package tracklore); the libraries,
#            public headers, CMake package and pkg-config file (component dev, package
#            libtracklore-dev)
#   Windows  the control, 32- and 64-bit, with the host header, type library, examples and
#            the hosts' guide as HTML (component control), as one zip
set(CPACK_PACKAGE_NAME tracklore)
set(CPACK_PACKAGE_VENDOR "Tracklore")
set(CPACK_PACKAGE_CONTACT "Tracklore developers <tracklore@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CD lookup over CDDB: disc ids and titles")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(NOT WIN32)
  # The tool (unless TRACKLORE_BUILD_TOOLS and the tests are off).
  if(TARGET tracklore)
    install(TARGETS tracklore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  endif()
  # Its man page (cli/tracklore.1, roff), compressed as Debian keeps them.
  find_program(TRACKLORE_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/tracklore.1.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${TRACKLORE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/cli/tracklore.1 > ${CMAKE_BINARY_DIR}/man/tracklore.1.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/cli/tracklore.1
                     COMMENT "Compressing the man page")
  add_custom_target(tracklore_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/tracklore.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/tracklore.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

  # The libraries behind Tracklore::disc and Tracklore::lookup (the public headers are
  # installed by tracklore_public_headers).
  install(TARGETS tracklore_api_disc tracklore_api_lookup tracklore_disc tracklore_disc_cdio tracklore_protocol
                  tracklore_control tracklore_platform_posix
          EXPORT TrackloreTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # Installed with --strip (as cpack does), the archives lose their debug information only:
  # install(TARGETS) leaves static libraries as they are.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      file(GLOB archives \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libtracklore_*.a\")
      foreach(archive IN LISTS archives)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${archive}\" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT dev)
  include(CMakePackageConfigHelpers)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tracklore)
  install(EXPORT TrackloreTargets NAMESPACE Tracklore:: DESTINATION ${cmake_dir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TrackloreConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/cmake/TrackloreConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/TrackloreConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/TrackloreConfig.cmake ${CMAKE_BINARY_DIR}/cmake/TrackloreConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT dev)
  # pkg-config: the prefix found from the file's own place, so that any --prefix works.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH pc_to_prefix /${pc_dir} /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tracklore.pc.in ${CMAKE_BINARY_DIR}/cmake/tracklore.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/tracklore.pc DESTINATION ${pc_dir} COMPONENT dev)

  # Two Debian packages: the tool, and what programs build against.
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL tool dev)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tracklore)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtracklore-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  # Static libraries: a program links libcdio itself (Config and pkg-config find it).
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcdio-dev, pkg-config")
  set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "tracklore")
  set(CPACK_COMPONENT_TOOL_DESCRIPTION
      "CD lookup over CDDB: the tracklore tool\n"
      "tracklore reads an audio CD's table of contents from a drive or an image (cue\n"
      "sheet, cdrdao toc file, Nero image), prints its CDDB disc id and query, and looks\n"
      "artist, album and titles up on a CDDB server over HTTP or CDDBP; it also serves a\n"
      "database in freedb's layout.")
  set(CPACK_COMPONENT_DEV_DISPLAY_NAME "libtracklore-dev")
  set(CPACK_COMPONENT_DEV_DESCRIPTION
      "CD lookup over CDDB: C++20 libraries and headers\n"
      "Static libraries and the header <tracklore/tracklore.h> for reading a disc's\n"
      "table of contents and ids (Tracklore::disc) and looking it up on a CDDB server\n"
      "(Tracklore::lookup), with a CMake package (find_package(Tracklore)) and a\n"
      "pkg-config file (tracklore).")
elseif(TARGET tracklore_ocx)
  # The control for both architectures: this build's, and the other preset's beside it.
  set(TRACKLORE_PACKAGE_WIN32_OCX "${PROJECT_SOURCE_DIR}/build/win32/com/Tracklore.ocx" CACHE FILEPATH
      "The win32 preset's Tracklore.ocx, packed beside this build's")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    install(FILES $<TARGET_FILE:tracklore_ocx> DESTINATION x64 COMPONENT control)
    install(FILES ${TRACKLORE_PACKAGE_WIN32_OCX} DESTINATION x86 COMPONENT control)
  else()
    install(FILES $<TARGET_FILE:tracklore_ocx> DESTINATION x86 COMPONENT control)
  endif()
  set(com_generated ${CMAKE_BINARY_DIR}/com)
  install(FILES ${com_generated}/tracklore_h.h ${com_generated}/tracklore_i.c ${com_generated}/tracklore.tlb
                ${PROJECT_SOURCE_DIR}/com/tracklore.idl
          DESTINATION include COMPONENT control)
  install(TARGETS form_host RUNTIME DESTINATION examples/form-host COMPONENT control)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/form-host/form_host.cpp ${PROJECT_SOURCE_DIR}/examples/form-host/png_file.cpp
                ${PROJECT_SOURCE_DIR}/examples/form-host/png_file.h
          DESTINATION examples/form-host COMPONENT control)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/scripts/lookup.vbs DESTINATION examples COMPONENT control)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/install-windows.txt DESTINATION . RENAME INSTALL.txt COMPONENT control)
  # The hosts' guide, docs/control.md, as a page any browser shows.
  find_program(TRACKLORE_CMARK_GFM cmark-gfm)
  if(NOT TRACKLORE_CMARK_GFM)
    message(FATAL_ERROR "cmark-gfm not found: it renders docs/control.md for the Windows zip (scripts/setup installs it)")
  endif()
  set(control_html ${CMAKE_BINARY_DIR}/docs/control.html)
  add_custom_command(OUTPUT ${control_html}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
                     COMMAND ${PROJECT_SOURCE_DIR}/cmake/markdown-page ${TRACKLORE_CMARK_GFM}
                             ${PROJECT_SOURCE_DIR}/docs/control.md ${control_html}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/control.md ${PROJECT_SOURCE_DIR}/cmake/markdown-page
                     COMMENT "Rendering docs/control.md as HTML"
                     VERBATIM)
  add_custom_target(tracklore_control_html ALL DEPENDS ${control_html})
  install(FILES ${control_html} DESTINATION . COMPONENT control)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "Tracklore-${PROJECT_VERSION}-windows-control")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL control)
endif()

include(CPack)
