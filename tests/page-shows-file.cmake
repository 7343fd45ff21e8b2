# cmake -DFILE=F -DPAGE=P -P page-shows-file.cmake: fails unless the page P shows the
# file F whole and as it is, so that what readers copy from the page is what the tests run.
file(READ "${FILE}" text)
file(READ "${PAGE}" page)
string(FIND "${page}" "${text}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} does not show ${FILE} as it is: copy the file into the page again")
endif()
