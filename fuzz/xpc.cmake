# The connection layer's fuzz targets, included by fuzz/CMakeLists.txt. Each target's checks live
# in a *_target.cpp that tests/xpc also compiles to replay the seed corpora.

add_executable(fuzz_wire
  ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire_target.cpp)
target_link_libraries(fuzz_wire PRIVATE platform_xpc)
target_link_options(fuzz_wire PRIVATE -fsanitize=fuzzer)

# Uses the connection layer's test protocol for its exported object.
add_executable(fuzz_connection
  ${CMAKE_CURRENT_LIST_DIR}/connection_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_target.cpp
  ${PROJECT_SOURCE_DIR}/tests/xpc/test_protocol.cpp)
target_link_libraries(fuzz_connection PRIVATE platform_xpc)
target_link_options(fuzz_connection PRIVATE -fsanitize=fuzzer)
