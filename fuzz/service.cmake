# The service's fuzz target, included by fuzz/CMakeLists.txt. Its checks live in
# service_connection_target.cpp, which tests/service also compiles to replay the seed corpus.
# Run it from the repository with a scratch corpus beside the seeds, e.g.
#   mkdir -p /tmp/service-corpus && build/fuzz/fuzz/fuzz_service_connection -max_len=4096 \
#       -max_total_time=900 /tmp/service-corpus fuzz/corpus/service_connection
add_executable(fuzz_service_connection
  ${CMAKE_CURRENT_LIST_DIR}/service_connection_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_connection_target.cpp)
target_link_libraries(fuzz_service_connection PRIVATE quolen_service platform_xpc)
target_link_options(fuzz_service_connection PRIVATE -fsanitize=fuzzer)
