# add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [EXPORTS])
# One GoogleTest executable whose cases CTest discovers. LABELS "sanitize"
# marks tests that the test script also runs under ASan and TSan. EXPORTS
# links the platform layer whole and exports it, as targetd does, so that
# shared objects loaded by the test resolve the platform from it.
function(add_gtest name)
    cmake_parse_arguments(T "EXPORTS" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
    if(T_EXPORTS)
        link_platform_exported(${name})
    else()
        target_link_libraries(${name} PRIVATE platform)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
        TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
        DISCOVERY_TIMEOUT 60)
endfunction()
