# The Debian package (CPack's DEB generator): build-package/pelm-agent_<version>_amd64.deb
# from `./run package`, or `cpack --config <build>/CPackConfig.cmake` on any configured tree.

set(PELM_PACKAGE_MAINTAINER
    "pelm-agent maintainers <maintainers@users.noreply.c-seed-bfcc471d.example>"
    CACHE STRING "The Maintainer field of the Debian package")

# The changelog is kept by hand, as Debian's are; its newest entry must name the version
# the package is built as.
set(debian_changelog ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian_changelog})
file(STRINGS ${debian_changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pelm-agent \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with \"${changelog_head}\": its newest "
                      "entry must be for pelm-agent ${PROJECT_VERSION}, the project's version")
endif()

# A version without a Debian revision is a native package, whose changelog is changelog.gz.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${debian_changelog} ${changelog_gz}
  DEPENDS ${debian_changelog}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(pelm_debian_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME pelm-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelm-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELM_PACKAGE_MAINTAINER})
# Installed into a staging folder under DESTDIR with the real prefix, so that what is
# written at install time (the user unit's path of pelm-agent) names /usr, not the stage.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies are computed by dpkg-shlibdeps from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "participant without a window for Pelm rooms")
# CPack puts the summary on the Description line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pelm-agent joins a shared Pelm room through the session's collaboration
broker, holds replicas of the documents the room's applications share and
carries out requests written in plain language, such as Claude: turn the
bullets into a table, with the applications' own actions. It plans with a
language model when one is configured and falls back to a reproducible
keyword vocabulary otherwise.
.
The package also holds pelm-broker, a collaboration broker for rooms on
one machine, pelm-peer, a scriptable application peer, and the user
service pelm-agent@.service that runs one agent per room.")
include(CPack)
