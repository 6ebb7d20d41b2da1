include(GoogleTest)

# ombrix_light_debug_info(TARGET): with OMBRIX_LIGHT_DEBUG_INFO in a RelWithDebInfo build, the
# target's own sources carry line tables only (-g1): backtraces keep files, lines and
# functions; the compile and the link get much lighter. Product code keeps full -g.
function(ombrix_light_debug_info target)
  if(OMBRIX_LIGHT_DEBUG_INFO AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# ombrix_precompile_headers(TARGET HEADERS...): a precompiled header for the target's units.
# ccache caches units that use one only when told to disregard the header's time stamps and
# predefined macros, which are the same for every unit of one build.
function(ombrix_precompile_headers target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
                 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${CCACHE_PROGRAM})
  endif()
endfunction()

# ombrix_test(NAME SOURCES... LIBS ...): a GoogleTest program registered with CTest.
function(ombrix_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gmock GTest::gtest_main Threads::Threads)
  ombrix_light_debug_info(${name})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# ombrix_cpu_model_tests(PREFIX PROGRAM [FILTER FORCED_FILTER]): PROGRAM's suites under
# qemu-user's models of the CPUs virtual machines are often given, as PREFIX.<model>: the
# x86-64 baseline, SSE4.2 without PCLMUL, SSE4.2 with it, AVX2 in CPUID with the OS's AVX
# state off (XSAVE hidden; Haswell-noxsave), and AVX2. Each checks the kernels chosen there
# (test/support/under_cpu_model.sh); skipped where qemu-user is missing.
function(ombrix_cpu_model_tests prefix program)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" OR OMBRIX_SANITIZE OR OMBRIX_TSAN OR OMBRIX_FUZZ)
    return()
  endif()
  foreach(model qemu64 Nehalem Westmere Haswell,-xsave Haswell)
    string(REPLACE ",-" "-no" name ${model})
    add_test(NAME ${prefix}.${name}
             COMMAND ${PROJECT_SOURCE_DIR}/test/support/under_cpu_model.sh ${model} $<TARGET_FILE:${program}> ${ARGN})
    set_tests_properties(${prefix}.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endfunction()
