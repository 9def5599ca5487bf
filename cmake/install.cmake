# Installation: the shared object with its SONAME, the public header, a
# pkg-config file, a CMake package, the program with its manual page, and a
# Debian package of all of them through CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# libquindaro_disk.so -> libquindaro_disk.so.0 -> libquindaro_disk.so.X.Y.Z.
# The SONAME carries the major version only: the seven calls and their
# documents keep their meaning for every release with the same major version.
set_target_properties(quindaro_disk PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME quindaro_disk
  # Users of the installed package find the header where it is installed.
  INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

set(QD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuindaroDisk)

install(TARGETS quindaro_disk EXPORT QuindaroDiskTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quindaro_disk.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/quindaro_disk.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# The pkg-config file names its directories relative to its own location, so
# the installed tree stays usable wherever `cmake --install --prefix` puts it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QD_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" QD_PC_UP "${QD_PC_UP}")
  set(QD_PC_PREFIX "\${pcfiledir}/${QD_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quindaro-disk.pc.in
  ${PROJECT_BINARY_DIR}/quindaro-disk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quindaro-disk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# find_package(QuindaroDisk) gives the imported target QuindaroDisk::quindaro_disk.
install(EXPORT QuindaroDiskTargets NAMESPACE QuindaroDisk::
  DESTINATION ${QD_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuindaroDiskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuindaroDiskConfig.cmake
  INSTALL_DESTINATION ${QD_CMAKE_PACKAGE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/QuindaroDiskConfigVersion.cmake.in
  ${PROJECT_BINARY_DIR}/QuindaroDiskConfigVersion.cmake @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QuindaroDiskConfig.cmake
  ${PROJECT_BINARY_DIR}/QuindaroDiskConfigVersion.cmake
  DESTINATION ${QD_CMAKE_PACKAGE_DIR} COMPONENT development)

if(TARGET quindaro-disk)
  install(TARGETS quindaro-disk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/quindaro-disk.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  # Shell completion, where each shell looks for the completion of a program
  # installed by a package.
  set(QD_COMPLETIONS ${PROJECT_SOURCE_DIR}/completions)
  install(FILES ${QD_COMPLETIONS}/quindaro-disk.bash RENAME quindaro-disk
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
  install(FILES ${QD_COMPLETIONS}/_quindaro-disk
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT runtime)
  install(FILES ${QD_COMPLETIONS}/quindaro-disk.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT runtime)
endif()

# cpack -G DEB: one package with the library, the program and the files to
# build against the library. The library directory is the loader's own
# (/usr/lib), and the package triggers ldconfig so the SONAME resolves at once.
set(CPACK_PACKAGE_NAME quindaro-disk)
set(CPACK_PACKAGE_VENDOR "quindaro-disk developers")
set(CPACK_PACKAGE_CONTACT "quindaro-disk developers <maintainers@quindaro-disk.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disk-usage scanner for Linux: library, terminal browser and JSON reports")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
find_program(QD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6, libgcc-s1, zlib1g, libzstd1")
endif()
include(CPack)
