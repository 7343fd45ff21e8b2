# tracklore_merged_data_sections(TARGET): links the module with the linker's own script,
# but with the C runtime's start-up tables (.CRT) and its thread-local data template
# (.tls) inside .data. Each is a few bytes, and as a section of its own each took the
# file alignment, 512 bytes. What finds them stays: the runtime's tables by the symbols
# the script defines around them, the TLS directory by the __tls_used symbol (the runtime
# uses emulated thread-local variables, none addressed relative to .tls). The export table
# keeps its section: the linker fills the export directory from .edata by name.

# Where output section NAME is in SCRIPT: the offset of the line before its head, and of
# its body's first and last character (the body ends before the line with its "}").
function(tracklore_script_section script name head body end)
  set(text "\n  ${name} BLOCK(__section_alignment__) :\n  {\n")
  string(FIND "${script}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The linker's script has no ${name} section as expected")
  endif()
  string(LENGTH "${text}" length)
  math(EXPR first "${at} + ${length}")
  string(SUBSTRING "${script}" ${first} -1 rest)
  string(FIND "${rest}" "\n  }\n" last)
  math(EXPR last "${first} + ${last}")
  set(${head} ${at} PARENT_SCOPE)
  set(${body} ${first} PARENT_SCOPE)
  set(${end} ${last} PARENT_SCOPE)
endfunction()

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

  # Each section's body is cut out with its head and closing line.
  set(moved "")
  foreach(section .CRT .tls)
    tracklore_script_section("${script}" ${section} head body end)
    math(EXPR length "${end} - ${body}")
    string(SUBSTRING "${script}" ${body} ${length} text)
    string(APPEND moved "${text}\n")
    math(EXPR end "${end} + 4")  # past "\n  }"
    string(SUBSTRING "${script}" 0 ${head} before)
    string(SUBSTRING "${script}" ${end} -1 after)
    set(script "${before}${after}")
  endforeach()
  # What the script does not name (.CRT$XDA, ...) it placed as orphans in .CRT, sorted.
  string(APPEND moved "    KEEP (*(SORT(.CRT$*)))\n")

  # ... and put at the end of .data's.
  tracklore_script_section("${script}" .data head body end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${script}" 0 ${end} before)
  string(SUBSTRING "${script}" ${end} -1 after)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.ld)
  # Written only when it changes: the module relinks (whole-program LTO) on a newer script.
  file(WRITE ${file}.new "${before}${moved}${after}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  target_link_options(${target} PRIVATE -Wl,-T,${file})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
