# What `cmake --install` puts where, and the Debian package made from it.
#
# PREFIX/bin/zavudiv                      the program
# PREFIX/lib/zavudiv/modulos/zavudiv-janela.so  the window module it opens at run time
# PREFIX/share/zavudiv/app/frontend       the interface page and its assets
# PREFIX/share/zavudiv/catalogo.json      the development catalog
# PREFIX/share/applications, icons, metainfo: the desktop's menu entry
#
# The program finds share/zavudiv and lib/zavudiv from its own executable's
# folder (config::RECURSOS_INSTALADOS and config::MODULOS_INSTALADOS), so the
# tree works under any prefix. Only the program and its module have install
# rules: the development server, the demo apps, the tests and the benchmarks
# stay in the build folder.

set(ZAVUDIV_PACOTE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# Folders the install creates are 0755 whatever the packager's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS zavudiv RUNTIME DESTINATION bin)
if(TARGET zavudiv-janela)
  # A module opened with dlopen, not a program: read-only like any library.
  install(TARGETS zavudiv-janela
    LIBRARY DESTINATION lib/zavudiv/modulos
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

install(DIRECTORY "${PROJECT_SOURCE_DIR}/app/frontend"
  DESTINATION share/zavudiv/app
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${PROJECT_SOURCE_DIR}/catalogo.json" DESTINATION share/zavudiv)

install(FILES "${ZAVUDIV_PACOTE_DIR}/zavudiv.desktop" DESTINATION share/applications)
install(FILES "${ZAVUDIV_PACOTE_DIR}/zavudiv.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${ZAVUDIV_PACOTE_DIR}/icones/zavudiv.svg"
  DESTINATION share/icons/hicolor/scalable/apps)
foreach(tamanho 16 24 32 48 64 128 256)
  install(FILES "${ZAVUDIV_PACOTE_DIR}/icones/zavudiv-${tamanho}.png"
    DESTINATION share/icons/hicolor/${tamanho}x${tamanho}/apps
    RENAME zavudiv.png)
endforeach()

# Debian wants a copyright file and a changelog compressed without a time
# stamp in every package's documentation folder.
install(FILES "${ZAVUDIV_PACOTE_DIR}/copyright" DESTINATION share/doc/zavudiv)
find_program(ZAVUDIV_GZIP gzip)
if(ZAVUDIV_GZIP)
  set(ZAVUDIV_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/pacote/changelog.gz")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/pacote")
  execute_process(COMMAND "${ZAVUDIV_GZIP}" -9 -n -c "${ZAVUDIV_PACOTE_DIR}/changelog"
    OUTPUT_FILE "${ZAVUDIV_CHANGELOG_GZ}" COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
    CMAKE_CONFIGURE_DEPENDS "${ZAVUDIV_PACOTE_DIR}/changelog")
  install(FILES "${ZAVUDIV_CHANGELOG_GZ}" DESTINATION share/doc/zavudiv)
  set(ZAVUDIV_MANUAL_GZ "${CMAKE_BINARY_DIR}/pacote/zavudiv.1.gz")
  execute_process(COMMAND "${ZAVUDIV_GZIP}" -9 -n -c "${ZAVUDIV_PACOTE_DIR}/zavudiv.1"
    OUTPUT_FILE "${ZAVUDIV_MANUAL_GZ}" COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
    CMAKE_CONFIGURE_DEPENDS "${ZAVUDIV_PACOTE_DIR}/zavudiv.1")
  install(FILES "${ZAVUDIV_MANUAL_GZ}" DESTINATION share/man/man1)
endif()

# The Debian package: `cpack -G DEB` in a Release build folder (scripts/pacote).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zavudiv")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Zavudiv")
set(CPACK_PACKAGE_CONTACT "Zavudiv <suporte@zavudiv.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "biblioteca e loja dos aplicativos da conta Zavudiv")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zavudiv.app")
# CPack puts the summary above this as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Mostra os aplicativos que a conta possui, instala cada um numa pasta do\n"
  "usuario sem pedir senha de administrador, e abre, fecha e remove esses\n"
  "aplicativos. A interface abre numa janela propria (WebKitGTK) ou, sem ela,\n"
  "no navegador padrao.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Dependencies come from the libraries the program links. The window module's
# toolkit is only recommended: without it the program opens in the browser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.1-0, libgtk-3-0, yt-dlp, libnotify-bin, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# dpkg-shlibdeps would turn every library of the window module into a hard
# dependency; this wrapper leaves the module out of its scan.
set(CPACK_PROJECT_CONFIG_FILE "${ZAVUDIV_PACOTE_DIR}/cpack-projeto.cmake")
set(CPACK_ZAVUDIV_SHLIBDEPS "${ZAVUDIV_PACOTE_DIR}/dpkg-shlibdeps-sem-modulo")
include(CPack)
