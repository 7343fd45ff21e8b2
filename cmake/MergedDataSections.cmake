# tracklore_merged_data_sections(TARGET): links the module with the linker's own script,
# but with the C runtime's start-up tables (.CRT) and its thread-local data template
# (.tls) inside .data. Each is a few bytes, and as a section of its own each took the
# file alignment, 512 bytes. What finds them stays: the runtime's tables by the symbols
# the script defines around them, the TLS directory by the __tls_used symbol (the runtime
# uses emulated thread-local variables, none addressed relative to .tls). The export table
# keeps its section: the linker fills the export directory from .edata by name.
function(tracklore_merged_data_sections target)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=ld
                  OUTPUT_VARIABLE ld OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${ld} --verbose OUTPUT_VARIABLE verbose RESULT_VARIABLE failed ERROR_QUIET)
  set(rule "==================================================\n")
  string(FIND "${verbose}" "${rule}" first)
  string(FIND "${verbose}" "${rule}" last REVERSE)
  if(failed OR first EQUAL -1 OR last EQUAL first)
    message(FATAL_ERROR "${ld} --verbose printed no linker script")
  endif()
  string(LENGTH "${rule}" length)
  math(EXPR first "${first} + ${length}")
  math(EXPR length "${last} - ${first}")
  string(SUBSTRING "${verbose}" ${first} ${length} script)

  set(moved "")
  foreach(section .CRT .tls)
    set(head "\n  ${section} BLOCK(__section_alignment__) :\n  {\n")
    string(FIND "${script}" "${head}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "The linker script of ${ld} has no ${section} section as expected")
    endif()
    string(SUBSTRING "${script}" ${at} -1 rest)
    string(FIND "${rest}" "\n  }\n" end)
    string(LENGTH "${head}" length)
    math(EXPR body "${end} - ${length}")
    string(SUBSTRING "${rest}" ${length} ${body} text)
    string(APPEND moved "${text}\n")
    math(EXPR end "${end} + 4")
    string(SUBSTRING "${script}" 0 ${at} before)
    string(SUBSTRING "${rest}" ${end} -1 after)
    set(script "${before}${after}")
  endforeach()
  # What the script does not name (.CRT$XDA, ...) it placed as orphans in .CRT, sorted.
  string(APPEND moved "    KEEP (*(SORT(.CRT$*)))\n")

  set(head "\n  .data BLOCK(__section_alignment__) :\n  {\n")
  string(FIND "${script}" "${head}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The linker script of ${ld} has no .data section as expected")
  endif()
  string(SUBSTRING "${script}" ${at} -1 rest)
  string(FIND "${rest}" "\n  }\n" end)
  math(EXPR end "${at} + ${end} + 1")
  string(SUBSTRING "${script}" 0 ${end} before)
  string(SUBSTRING "${script}" ${end} -1 after)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.ld)
  file(WRITE ${file} "${before}${moved}${after}")
  target_link_options(${target} PRIVATE -Wl,-T,${file})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
