# Installation: headers, the static and shared library, a CMake package
# (find_package(quazel CONFIG) -> quazel::quazel, quazel::quazel_static) and
# quazel.pc. Included from src/, where the library targets are defined.
include(CMakePackageConfigHelpers)

# The version macros of the public headers (quazel/version.h, included by
# quazel.h and quazel_c.h) must match the project's version.
file(READ ${PROJECT_SOURCE_DIR}/include/quazel/version.h _quazel_header)
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define QUAZEL_VERSION_${part} ([0-9]+)" _match "${_quazel_header}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/quazel/version.h: QUAZEL_VERSION_${part} is "
                        "'${CMAKE_MATCH_1}', the project's version is ${PROJECT_VERSION}")
  endif()
endforeach()
if(NOT _quazel_header MATCHES "#define QUAZEL_VERSION_STRING \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "include/quazel/version.h: QUAZEL_VERSION_STRING is not \"${PROJECT_VERSION}\"")
endif()

set(QUAZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quazel)
set(QUAZEL_WITH_ISAL ${ISAL_FOUND})
if(NOT QUAZEL_WITH_ISAL)
  set(QUAZEL_WITH_ISAL FALSE)
endif()

set_target_properties(quazel_shared PROPERTIES EXPORT_NAME quazel)
set_target_properties(quazel_static PROPERTIES EXPORT_NAME quazel_static)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quazel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(TARGETS quazel_shared EXPORT quazelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(TARGETS quazel_static EXPORT quazelStaticTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT quazelTargets NAMESPACE quazel:: DESTINATION ${QUAZEL_CMAKE_DIR})
install(EXPORT quazelStaticTargets NAMESPACE quazel:: DESTINATION ${QUAZEL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quazelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quazelConfig.cmake INSTALL_DESTINATION ${QUAZEL_CMAKE_DIR})
# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quazelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quazelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quazelConfigVersion.cmake
        DESTINATION ${QUAZEL_CMAKE_DIR})

# quazel.pc names the prefix given at install time (cmake --install --prefix).
if(QUAZEL_WITH_ISAL)
  set(QUAZEL_PC_REQUIRES_PRIVATE "Requires.private: libisal")
else()
  set(QUAZEL_PC_REQUIRES_PRIVATE "")
endif()
set(QUAZEL_PC_IN ${CMAKE_CURRENT_LIST_DIR}/quazel.pc.in)
set(QUAZEL_PC_OUT ${CMAKE_CURRENT_BINARY_DIR}/quazel.pc)
install(CODE "
  set(QUAZEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUAZEL_PC_REQUIRES_PRIVATE \"${QUAZEL_PC_REQUIRES_PRIVATE}\")
  configure_file(\"${QUAZEL_PC_IN}\" \"${QUAZEL_PC_OUT}\" @ONLY)
")
install(FILES ${QUAZEL_PC_OUT} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
