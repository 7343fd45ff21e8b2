# The headers a program uses the libraries through, under the prefix tracklore/ as they
# are installed (#include <tracklore/disc/ccd.h>). The build tree presents the same
# layout in build/<preset>/include, for the targets Tracklore::disc and Tracklore::lookup
# in this tree or a tree that adds it with add_subdirectory; the project's own code keeps
# including "disc/ccd.h" from the source tree. Public headers include each other by
# relative paths, so that they work in every one of these places.
set(TRACKLORE_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set_property(GLOBAL PROPERTY TRACKLORE_PUBLIC_HEADERS "")

# tracklore_public_headers(FOLDER HEADER...): FOLDER relative to the source tree (disc,
# disc/cdio, platform/posix...).
function(tracklore_public_headers folder)
  foreach(header IN LISTS ARGN)
    configure_file(${PROJECT_SOURCE_DIR}/${folder}/${header} ${TRACKLORE_INCLUDE_DIR}/tracklore/${folder}/${header}
                   COPYONLY)
    set_property(GLOBAL APPEND PROPERTY TRACKLORE_PUBLIC_HEADERS tracklore/${folder}/${header})
    if(TRACKLORE_INSTALL AND NOT WIN32)
      install(FILES ${PROJECT_SOURCE_DIR}/${folder}/${header}
              DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tracklore/${folder} COMPONENT dev)
    endif()
  endforeach()
endfunction()

# After every folder has named its headers: a header taken off a list leaves the build
# tree's include folder too (those still listed are left as they are, not rewritten).
function(tracklore_prune_public_headers)
  get_property(headers GLOBAL PROPERTY TRACKLORE_PUBLIC_HEADERS)
  file(GLOB_RECURSE present RELATIVE ${TRACKLORE_INCLUDE_DIR} ${TRACKLORE_INCLUDE_DIR}/tracklore/*)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST headers)
      file(REMOVE ${TRACKLORE_INCLUDE_DIR}/${file})
    endif()
  endforeach()
endfunction()
