include(GNUInstallDirs)

# qv_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers live in <dir>/include and get installed
# with a pkg-config file of the same name.
function(qv_library name)
  cmake_parse_arguments(QL "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} ${QL_SOURCES})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qvmedia>)
  target_link_libraries(${name} PUBLIC ${QL_PUBLIC_LIBS} PRIVATE ${QL_PRIVATE_LIBS})
  install(TARGETS ${name} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
                          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvmedia)
  endif()
  set(QV_PC_NAME ${name})
  set(QV_PC_VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# qv_test(<name> SOURCES ... LIBS ... [INCLUDES ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with CTest under the given labels
# (unit, integration, oracle).
function(qv_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(QT "" "TIMEOUT" "SOURCES;LIBS;INCLUDES;LABELS" ${ARGN})
  if(NOT QT_LABELS)
    set(QT_LABELS unit)
  endif()
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 600)
  endif()
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} qv_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${QT_INCLUDES})
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${QT_LABELS}" TIMEOUT ${QT_TIMEOUT})
endfunction()
