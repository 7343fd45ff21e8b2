# The headers a program uses the libraries through: the facade <tracklore/tracklore.h>
# (api/) and what it includes, under the prefix tracklore/ as they are installed. The
# build tree presents the same layout in build/<preset>/include, for the targets
# Tracklore::disc and Tracklore::lookup in this tree or a tree that adds it with
# add_subdirectory; the project's own code keeps including "disc/ccd.h" from the source
# tree. Public headers include each other by relative paths, so that they work in every
# one of these places. Nothing of the core (disc/, protocol/, control/, platform/) is
# public but what the facade's header needs.
set(TRACKLORE_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set_property(GLOBAL PROPERTY TRACKLORE_PUBLIC_HEADERS "")

# tracklore_public_headers(FOLDER HEADER... [INTO DIR]): FOLDER relative to the source
# tree (api, disc...); the headers go to tracklore/FOLDER, or tracklore/DIR (INTO . for
# tracklore/ itself).
function(tracklore_public_headers folder)
  cmake_parse_arguments(ARG "" "INTO" "" ${ARGN})
  set(into ${folder})
  if(DEFINED ARG_INTO)
    set(into ${ARG_INTO})
  endif()
  foreach(header IN LISTS ARG_UNPARSED_ARGUMENTS)
    tracklore_public_header_file(${PROJECT_SOURCE_DIR}/${folder}/${header} ${into}/${header} COPYONLY)
  endforeach()
endfunction()

# tracklore_public_header_file(SOURCE NAME [COPYONLY]): one header as tracklore/NAME, made
# from SOURCE by configure_file (@VARIABLES@ replaced unless COPYONLY).
function(tracklore_public_header_file source name)
  cmake_path(NORMAL_PATH name)
  set(made ${TRACKLORE_INCLUDE_DIR}/tracklore/${name})
  if("COPYONLY" IN_LIST ARGN)
    configure_file(${source} ${made} COPYONLY)
  else()
    configure_file(${source} ${made} @ONLY)
  endif()
  set_property(GLOBAL APPEND PROPERTY TRACKLORE_PUBLIC_HEADERS tracklore/${name})
  if(TRACKLORE_INSTALL AND NOT WIN32)
    cmake_path(GET name PARENT_PATH dir)
    install(FILES ${made} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tracklore/${dir} COMPONENT dev)
  endif()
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
