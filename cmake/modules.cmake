# Test programs of the module folders and of tests/.
#
# One GoogleTest program per folder that holds *_test.cc files, named after the folder
# (falcrin_net/util -> test_falcrin_net_util), registered with CTest test by test. The tests of a
# module folder carry the label "unit", those of whole programs in tests/ the label "integration";
# the target `unit_tests` builds the unit test programs only.
function(sk_add_test_dirs)
    set(all_tests)
    foreach(dir IN LISTS ARGN)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_test.cc")
        list(APPEND all_tests ${found})
    endforeach()
    set(dirs)
    foreach(f IN LISTS all_tests)
        get_filename_component(d "${f}" DIRECTORY)
        list(APPEND dirs "${d}")
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    set(unit_programs)
    foreach(d IN LISTS dirs)
        file(GLOB tests CONFIGURE_DEPENDS "${d}/*_test.cc")
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${d}")
        string(REPLACE "/" "_" name "test_${rel}")
        add_executable(${name} ${tests})
        target_compile_options(${name} PRIVATE ${SK_WARNINGS})
        target_link_libraries(${name} PRIVATE skyrel_core GTest::gtest GTest::gtest_main GTest::gmock)
        target_compile_definitions(${name} PRIVATE SK_BINARY_DIR="${CMAKE_BINARY_DIR}")
        # Tests of whole networks (tests/) take minutes.
        set(timeout 300)
        set(label unit)
        if(rel MATCHES "^tests/")
            set(timeout 900)
            set(label integration)
        else()
            list(APPEND unit_programs ${name})
        endif()
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT ${timeout} LABELS ${label})
    endforeach()
    add_custom_target(unit_tests DEPENDS ${unit_programs})
endfunction()
