# ldv_module_sources(<var> <dir>...): the C++ sources of a module, found by glob so that
# adding a file needs no CMake edit. CONFIGURE_DEPENDS re-runs the glob on every build.
function(ldv_module_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# ldv_add_library(<name> SOURCES ... PUBLIC ... PRIVATE ...): a static module library whose
# include root is the repository root ("common/json.h"). A module with no .cpp yet is an
# interface target so that the dependency graph stays in place.
function(ldv_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(cpp ${L_SOURCES})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(cpp)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${LDV_SOURCE_ROOT})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${LDV_SOURCE_ROOT})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
  endif()
endfunction()

# ldv_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [ENV ...])
# One GoogleTest executable per module, registered as one CTest test: every case of a module runs
# in one process, since starting a process that loads Qt and LibTorch costs seconds by itself.
# Run single cases with the executable's --gtest_filter.
function(ldv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  set(cpp ${T_SOURCES})
  list(FILTER cpp INCLUDE REGEX "/[^/]*test[^/]*\\.cpp$")
  if(NOT cpp)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE LDV_TEST_SOURCE_ROOT="${LDV_SOURCE_ROOT}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 1200)
  # Idle OpenMP threads sleep instead of spinning (see ensure_passive_omp_wait): the tests share
  # two cores with X servers, games and child processes.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "OMP_WAIT_POLICY=PASSIVE;GOMP_SPINCOUNT=30000;${T_ENV}")
endfunction()

# ldv_precompile(<target> <header>...): precompiled headers for a target whose files nearly all
# parse the same heavy headers (LibTorch, Qt Widgets, GoogleTest); on two cores this saves minutes
# of a clean build. Each target compiles its own copy (the flags differ between targets); only
# targets with many such files are worth the extra compile. LDV_PRECOMPILE=OFF turns them off.
option(LDV_PRECOMPILE "Precompiled headers for the LibTorch and Qt heavy targets" ON)
function(ldv_precompile target)
  if(NOT LDV_PRECOMPILE OR NOT TARGET ${target})
    return()
  endif()
  set(headers)
  foreach(header IN LISTS ARGN)
    if(header MATCHES "^<")
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    else()
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${LDV_SOURCE_ROOT}/cmake/pch/${header}>")
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
