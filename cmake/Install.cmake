include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZARQHdler)

install(TARGETS ZARQHdler EXPORT ZARQHdler INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/zarq TYPE INCLUDE)

install(EXPORT ZARQHdler NAMESPACE ZARQHdler:: FILE ZARQHdlerConfig.cmake DESTINATION ${package_dir})
write_basic_package_version_file(ZARQHdlerConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZARQHdlerConfigVersion.cmake DESTINATION ${package_dir})

# Relative to the file itself, so that `cmake --install --prefix` needs no new configuration.
file(RELATIVE_PATH pc_to_include ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(cmake/ZARQHdler.pc.in ZARQHdler.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ZARQHdler.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
