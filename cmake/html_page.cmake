# The treemap report's page (src/formats/html/) becomes a generated source of the
# library: its bytes are compiled in, nothing is read at run time.
set(QD_HTML_DIR ${PROJECT_SOURCE_DIR}/src/formats/html)
set(QD_HTML_PAGE_CPP ${PROJECT_BINARY_DIR}/generated/html_page.cpp)
add_custom_command(
  OUTPUT ${QD_HTML_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${QD_HTML_DIR} -DOUT=${QD_HTML_PAGE_CPP}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_html.cmake
  DEPENDS ${QD_HTML_DIR}/treemap.html ${QD_HTML_DIR}/treemap.css ${QD_HTML_DIR}/treemap.js
          ${PROJECT_SOURCE_DIR}/cmake/embed_html.cmake
  COMMENT "Embedding the treemap page"
  VERBATIM)
target_sources(qd_program_objects PRIVATE ${QD_HTML_PAGE_CPP})
