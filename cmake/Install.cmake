include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZARQHdler)

install(TARGETS ZARQHdler EXPORT ZARQHdler INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/zarq TYPE INCLUDE)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES README.md CONTRIBUTING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT ZARQHdler NAMESPACE ZARQHdler:: FILE ZARQHdlerConfig.cmake DESTINATION ${package_dir})
write_basic_package_version_file(ZARQHdlerConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZARQHdlerConfigVersion.cmake DESTINATION ${package_dir})

# Written when installing, so that its prefix is the one that `cmake --install --prefix` gives.
install(CODE "
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(pc_libdir [[${CMAKE_INSTALL_LIBDIR}]])
  set(pc_includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(pc_template [[${PROJECT_SOURCE_DIR}/cmake/ZARQHdler.pc.in]])
  set(pc_file [[${PROJECT_BINARY_DIR}/ZARQHdler.pc]])
  include([[${PROJECT_SOURCE_DIR}/cmake/WritePkgConfig.cmake]])
")
install(FILES ${PROJECT_BINARY_DIR}/ZARQHdler.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
