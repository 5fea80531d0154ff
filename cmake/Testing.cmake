# add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [EXPORTS] [PROCESS_PER_CASE])
# One GoogleTest executable whose cases CTest discovers (a "unit" one runs
# whole, as one test named for it: see below). Every test runs in
# the AddressSanitizer tree; LABELS "threads" marks tests that exercise
# concurrency, which also run in the ThreadSanitizer tree (the target
# "threads_tests" builds just those). "integration" marks tests that start
# outside programs. EXPORTS links the platform layer whole and exports it, as
# targetd does, so that shared objects loaded by the test resolve the
# platform from it.
add_custom_target(threads_tests)

# The flags every test executable compiles with; the precompiled headers
# below are valid only for sources compiled with exactly these.
function(set_test_compile_flags name)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
        TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Under AddressSanitizer the product code is what is checked, at the
    # shipped optimisation; the test code itself compiles uninstrumented at
    # -Og (it is most of the build's time, a fifth less than at -O1), and
    # links the sanitizer runtime all the same.
    if(SANITIZE STREQUAL "address")
        target_compile_options(${name} PRIVATE -fno-sanitize=all -Og)
    endif()
    # Through a precompiled header GCC 12 no longer keeps quiet about the
    # standard library's own code, and its bounds checks misread the
    # library's string concatenation at -O1 and above.
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
endfunction()

# GoogleTest and the standard headers nearly every test includes, parsed
# once for all test executables instead of once for each of their sources.
add_executable(test_headers ${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp)
target_link_libraries(test_headers PRIVATE GTest::gtest_main GTest::gmock platform)
set_test_compile_flags(test_headers)
target_precompile_headers(test_headers PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <random> <set> <sstream> <string> <thread> <vector>
    <arpa/inet.h> <fcntl.h> <sys/socket.h> <sys/stat.h> <sys/wait.h> <unistd.h>)

# add_test_support(<name> SOURCES <files...> [LIBS <libs...>]): helpers that
# several test programs share, compiled once (an object library) with the
# tests' flags; link with $<TARGET_OBJECTS:<name>>. They include no test
# framework, so they skip the precompiled header, which alone costs a
# source some 2.5 s of processor time to load.
function(add_test_support name)
    cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${S_SOURCES})
    target_link_libraries(${name} PRIVATE ${S_LIBS})
    set_test_compile_flags(${name})
endfunction()

function(add_gtest name)
    # TIMEOUT: seconds ctest gives each case (300 unless told).
    cmake_parse_arguments(T "EXPORTS;PROCESS_PER_CASE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
    if(T_EXPORTS)
        link_platform_exported(${name})
    else()
        target_link_libraries(${name} PRIVATE platform)
    endif()
    set_test_compile_flags(${name})
    target_precompile_headers(${name} REUSE_FROM test_headers)
    if("threads" IN_LIST T_LABELS)
        add_dependencies(threads_tests ${name})
    endif()
    # A program whose cases are all "unit" runs whole, as one test named for
    # the program: a process per case costs it some 0.3 s of processor time
    # under the sanitizers (loading, the allocator, the leak scan at exit),
    # more than most of its cases take. Each case still runs and reports by
    # name in the program's output; ctest -R <program> picks it.
    # PROCESS_PER_CASE keeps a process per case for a program whose cases
    # need one (a setting read once per process).
    if(T_LABELS STREQUAL "unit" AND NOT T_PROCESS_PER_CASE)
        add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT})
        return()
    endif()
    # The label list is one property value: its separators are escaped, or
    # every label after the first would be read as a property name.
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    # Parameterised cases are named by their name generators; CMake's
    # "pretty values" would append the parameter's printed bytes instead.
    gtest_discover_tests(${name}
        NO_PRETTY_VALUES
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
        DISCOVERY_TIMEOUT 60)
endfunction()

# pick_test_label(<var> <name> <names...>): "threads" when the test named
# <name> is one of <names> (the folder's tests that exercise concurrency),
# else "unit".
function(pick_test_label var name)
    if(name IN_LIST ARGN)
        set(${var} threads PARENT_SCOPE)
    else()
        set(${var} unit PARENT_SCOPE)
    endif()
endfunction()

# Helpers of more than one folder's tests.
add_test_support(vhd_test_util SOURCES ${PROJECT_SOURCE_DIR}/tests/vhd/vhd_test_util.cpp)
add_test_support(cut_on_growth SOURCES ${PROJECT_SOURCE_DIR}/tests/support/cut_on_growth.cpp)
