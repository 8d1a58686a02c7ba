# The /proc reader shared by the e2e tests and the load generator. Included by each folder that
# links it (tests/e2e, bench), since either may be built without the other; the target is made
# once.
include_guard(GLOBAL)

add_library(testing_process_figures STATIC ${CMAKE_CURRENT_LIST_DIR}/process_figures.cpp)
target_include_directories(testing_process_figures PUBLIC ${PROJECT_SOURCE_DIR})
