# The whole-service load generator (quolen-bench-load) and the baseline server it measures the
# service against (quolen-bench-baseline); scripts/bench-service runs them.

add_library(bench_load_frames STATIC load/frames.cpp)
target_include_directories(bench_load_frames PUBLIC ${PROJECT_SOURCE_DIR})

add_library(bench_load_support STATIC
  load/activated_server.cpp
  load/client_connection.cpp
  load/enhance_request.cpp
  load/measurements.cpp
  load/report.cpp)
# What /proc says about the server process, shared with the e2e tests.
include(${PROJECT_SOURCE_DIR}/tests/support/process_figures.cmake)
target_link_libraries(bench_load_support
  PUBLIC bench_load_frames testing_process_figures Threads::Threads)

add_executable(quolen-bench-load load/main.cpp)
target_link_libraries(quolen-bench-load PRIVATE bench_load_support)

add_executable(quolen-bench-baseline baseline/main.cpp baseline/baseline_server.cpp)
target_link_libraries(quolen-bench-baseline PRIVATE bench_load_frames Threads::Threads)

# Tests of the tools themselves: that they speak the connection's byte format as the platform's
# codec reads and writes it, and that the baseline behaves like the service at its edges. No
# timing is asserted.
if(COMMAND quolen_add_test AND TARGET platform_xpc)
  find_package(GTest REQUIRED)  # its imported targets are local to the folder that finds them
  include(GoogleTest)
  quolen_add_test(bench-load-test
    SOURCES load/tests/frames-test.cpp load/tests/baseline-test.cpp
    LIBS bench_load_support platform_xpc quolen_protocol)
  target_compile_definitions(bench-load-test PRIVATE
    QUOLEN_BENCH_BASELINE="$<TARGET_FILE:quolen-bench-baseline>")
  add_dependencies(bench-load-test quolen-bench-baseline)
endif()
