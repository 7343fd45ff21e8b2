# The tree of the `all` preset (cmake --workflow --preset all). Its build configures and
# builds each preset of TRACKLORE_PRESETS in that preset's own tree, one after the other in
# the order given; its tests are each preset's tests, in the same order. The order is the
# one the Windows tests need: the native tool serves their lookups, and the win64 tests
# register the win32 control beside their own.
set(previous "")
foreach(preset IN LISTS TRACKLORE_PRESETS)
  add_custom_target(preset_${preset} ALL
    COMMAND ${CMAKE_COMMAND} --preset ${preset}
    COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "The ${preset} preset: configure and build"
    USES_TERMINAL VERBATIM)
  if(previous)
    add_dependencies(preset_${preset} preset_${previous})
  endif()
  set(previous ${preset})
endforeach()

enable_testing()
set(previous "")
foreach(preset IN LISTS TRACKLORE_PRESETS)
  add_test(NAME ${preset} COMMAND ${CMAKE_CTEST_COMMAND} --preset ${preset} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # Each preset's tests start up to 4 of their own at once: one preset at a time.
  set_tests_properties(${preset} PROPERTIES RUN_SERIAL ON DEPENDS "${previous}")
  set(previous ${preset})
endforeach()
