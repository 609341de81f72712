# The rolling file writer: its own library over the logging core and the
# archive adapters.
add_library(tunvex_logging_rolling ${CMAKE_CURRENT_LIST_DIR}/rolling_writer.cpp)
add_library(tunvex::logging_rolling ALIAS tunvex_logging_rolling)
tunvex_target(tunvex_logging_rolling)
target_link_libraries(tunvex_logging_rolling PUBLIC tunvex::logging tunvex::archive)

tunvex_test(rolling_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rolling_writer_test.cpp
  LIBS tunvex::logging_rolling
  LABELS unit)
