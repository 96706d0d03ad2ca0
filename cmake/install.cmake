# cmake --install: the plug-in, its three headers, a CMake package
# (find_package(ovpod) gives the imported target ovpod::ovpod) and a
# pkg-config file. Both package files are relocatable: they find the
# install tree from their own location.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OVPOD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovpod)

set_target_properties(ovpod_shared PROPERTIES EXPORT_NAME ovpod)
target_include_directories(ovpod_shared PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS ovpod_shared EXPORT ovpodTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ovpod_runtime)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/ovpod.h
    ${PROJECT_SOURCE_DIR}/include/ovrch.h
    ${PROJECT_SOURCE_DIR}/include/telvane-io.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ovpod_dev)
install(EXPORT ovpodTargets NAMESPACE ovpod:: DESTINATION ${OVPOD_CMAKE_DIR}
  COMPONENT ovpod_dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ovpodConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ovpodConfig.cmake INSTALL_DESTINATION ${OVPOD_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ovpodConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ovpodConfig.cmake ${PROJECT_BINARY_DIR}/ovpodConfigVersion.cmake
  DESTINATION ${OVPOD_CMAKE_DIR} COMPONENT ovpod_dev)

# pkg-config: the prefix is found from the .pc file's own directory.
set(OVPOD_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(OVPOD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OVPOD_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _ovpod_up /prefix/${OVPOD_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" _ovpod_up "${_ovpod_up}")
  set(OVPOD_PC_PREFIX "\${pcfiledir}/${_ovpod_up}")
  set(OVPOD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OVPOD_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(OVPOD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ovpod.pc.in ${PROJECT_BINARY_DIR}/ovpod.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ovpod.pc DESTINATION ${OVPOD_PC_DIR} COMPONENT ovpod_dev)
